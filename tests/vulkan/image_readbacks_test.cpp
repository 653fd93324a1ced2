// The deferred readback queue with an injected device (ticks, finish, waits, a host array as guest
// memory, a clock) and the page manager's recorded protection: limits, waits, cancels, the byte
// rule and exact mode of stale mode, the end of the owner, and the readback profile.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/video_core/page_manager_fixture.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace image_readbacks_test {

using page_manager_test::ProtectCall;
using VideoCore::ImageDownload;
using VideoCore::ImageReadbacks;
using VideoCore::ReadbackSettings;
using VideoCore::ReadbackSource;

// Tests name guest memory by offset from kBase, which lies at 4 GiB so that addresses do not fit
// in 32 bits. kRange bounds both the tracked pages and the fake's guest array; the highest copy in
// these tests ends at 130 MiB + 1 byte.
constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kRange = 160ull << 20;
constexpr uint64_t kMiB = 1ull << 20;
// The page permissions as recorded in ProtectCall, with the same numbers as PROT_NONE, PROT_READ
// and PROT_READ | PROT_WRITE on Linux.
constexpr int kNoAccess = 0;
constexpr int kReadOnly = 1;
constexpr int kReadWrite = 3;

// The GPU reaches a tick only when finished or waited for; refreshes see what it reached.
class FakeDevice : public VideoCore::ReadbackDevice {
public:
    // Three views of GPU progress: current is the tick still being recorded, reached is how far
    // the GPU has come, and known is what the host has learned of it. A test raises reached alone
    // to model progress that nobody has noticed yet.
    uint64_t current = 1;
    uint64_t known = 0;
    uint64_t reached = 0;
    uint64_t now = 0;
    // How far each WaitTick moves the clock, so that measured wait times are exact and do not
    // depend on the machine.
    uint64_t wait_step_ns = 0;
    int finishes = 0;
    int waits = 0;
    int sent = 0;
    // Guest memory from kBase on, all zero at first; tests fill copies with nonzero bytes so that
    // a missing write shows.
    std::vector<uint8_t> guest = std::vector<uint8_t>(kRange, 0);
    std::vector<uint64_t> written;
    std::vector<const uint8_t*> freed;

    uint64_t CurrentTick() override { return current; }
    uint64_t KnownGpuTick() override { return known; }
    void RefreshGpuTick() override { known = std::max(known, reached); }
    // Completes the tick being recorded and opens the next one, so work queued afterwards belongs
    // to a tick that is not reached.
    void Finish(std::source_location) override {
        ++finishes;
        reached = known = current;
        ++current;
    }
    void WaitTick(uint64_t tick, std::source_location) override {
        ++waits;
        now += wait_step_ns;
        // Waiting for the tick still being recorded implies submitting it, so recording moves on
        // to the next. With current at 1, WaitTick(1) leaves current 2 and both reached and known
        // 1.
        if (tick >= current) {
            current = tick + 1;
        }
        reached = std::max(reached, tick);
        known = std::max(known, tick);
    }
    void WriteBack(uint64_t address, const Vulkan::StagingBufferRef& staging,
                   uint64_t size) override {
        // The address must lie within kBase and kBase + kRange; it is turned into an index without
        // a check.
        std::memcpy(guest.data() + (address - kBase), staging.mapped_data, size);
        written.push_back(address);
    }
    void FreeStaging(const Vulkan::StagingBufferRef& staging) override {
        // Only notes the pointer. The bytes belong to the fixture's stagings, so a test can count
        // releases without memory going away.
        freed.push_back(staging.mapped_data);
    }
    void RunOnGpuThread(Common::UniqueFunction<void> work) override {
        ++sent;
        // Runs the work before returning, on the calling thread. A resolve from a game thread is
        // thus complete when it returns, and only sent shows that it was handed over.
        work();
    }
    uint64_t NowNs() override { return now; }
};

class ImageReadbacksTest : public testing::Test {
protected:
    // Can be called again within a test to start with an empty queue and new settings. The device
    // stays the same object, so a test that wants its counters and guest memory reset assigns a
    // fresh FakeDevice first.
    void Make(ReadbackSettings settings) {
        readbacks = std::make_unique<ImageReadbacks>(device, &pages.manager, settings);
    }
    static ReadbackSettings Deferred(bool stale = false, bool perf_diag = false) {
        return {.deferred = true, .stale = stale, .perf_diag = perf_diag};
    }
    // A copy whose staging bytes are all `fill`.
    ImageDownload Download(uint64_t offset, uint64_t size, uint8_t fill) {
        // Each copy has its own heap vector, so the pointer given to the queue stays valid while
        // stagings grows, and until the fixture ends.
        stagings.push_back(std::make_unique<std::vector<uint8_t>>(size, fill));
        return {kBase + offset, size,
                Vulkan::StagingBufferRef{nullptr, 0, size, stagings.back()->data(),
                                         VideoCore::MemoryUsage::HostCached}};
    }
    // Queues a copy the way the limits require: MakeRoom may first wait and write out older
    // copies, then Admit takes the new one. Both run under one lock, so the room made is still
    // there when the copy is admitted. The image data (size, bits, format) matters for the profile
    // lines.
    void Queue(uint64_t offset, uint64_t size, uint8_t fill, uint32_t width = 0,
               uint32_t height = 0, uint32_t bits = 32, uint32_t format = 37) {
        std::scoped_lock lock{readbacks->Mutex()};
        readbacks->MakeRoom(size);
        readbacks->Admit(Download(offset, size, fill),
                         {kBase + offset, width, height, bits, format});
    }
    bool Guest(uint64_t offset, uint64_t size, uint8_t value) const {
        for (uint64_t i = 0; i < size; ++i) {
            if (device.guest[offset + i] != value) {
                return false;
            }
        }
        return true;
    }
    // Hands over the recorded calls and empties the list, so each check sees only the protection
    // changes since the previous one. Tests also call it just to drop calls they do not care
    // about.
    std::vector<ProtectCall> TakeProtects() {
        std::lock_guard lock(pages.impl->mutex);
        return std::exchange(pages.impl->calls, {});
    }

    FakeDevice device;
    page_manager_test::Fixture pages{VideoCore::TrackedRange{kBase, kRange}};
    std::vector<std::unique_ptr<std::vector<uint8_t>>> stagings;
    // Declared last and so destroyed first, while the device, the page manager and the staging
    // bytes it was given still exist.
    std::unique_ptr<ImageReadbacks> readbacks;
};

TEST_F(ImageReadbacksTest, DeferredOffAnswersNothingWhateverTheRangeAndSource) {
    // Default settings leave deferred readback off.
    Make({});
    // Even with an entry in the queue the fast path must not look at it.
    Queue(0x10000, 0x2000, 0xAB);
    TakeProtects();
    struct Row {
        uint64_t offset, size;
        // The rows mix a full overlap, a part of the range, a surrounding range, a single byte,
        // zero bytes and a source value outside the named ones, as the answer must not depend on
        // these.
        ReadbackSource source;
    } const rows[] = {
        {0x10000, 0x2000, ReadbackSource::CpuRead},
        {0x10100, 8, ReadbackSource::CpuWrite},
        {0, 0x100000, ReadbackSource::BufferForImage},
        {0x11000, 1, ReadbackSource::ImageFree},
        {0x10000, 0, ReadbackSource::Unknown},
        {0x10000, 0x2000, static_cast<ReadbackSource>(200)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.offset << "+" << r.size << " source "
                                        << static_cast<int>(r.source));
        for (const bool gpu_thread : {true, false}) {
            EXPECT_FALSE(readbacks->Resolve(kBase + r.offset, r.size, gpu_thread, r.source));
        }
        EXPECT_FALSE(readbacks->IsPending(kBase + r.offset, r.size));
        EXPECT_EQ(readbacks->Generation(), 0u);
        readbacks->Cancel(kBase + r.offset, r.size, true);
        readbacks->Cancel(kBase + r.offset, r.size, false);
    }
    EXPECT_EQ(readbacks->GetCounters().canceled, 0u);
    EXPECT_EQ(readbacks->GetCounters().waits, 0u);
    EXPECT_EQ(device.waits + device.sent, 0);
    // Neither the lookups nor the cancels may touch page protection. The calls made by queueing
    // were dropped above, so any entry here comes from the loop.
    EXPECT_TRUE(TakeProtects().empty());
    readbacks->FinishAll();
    EXPECT_EQ(device.finishes, 0) << "the owner's end finishes nothing";
}

TEST_F(ImageReadbacksTest, QueuedCopiesWatchTheirPagesAndAResolveWaitsAndWritesThem) {
    Make(Deferred());
    // The copy covers bytes 0x10100 to 0x12000. Protection works on whole 4 KiB pages, so the two
    // pages from 0x10000 are closed, including the 0x100 bytes ahead of the image.
    Queue(0x10100, 0x1F00, 0x5A);
    EXPECT_EQ(TakeProtects(), (std::vector<ProtectCall>{{kBase + 0x10000, 0x2000, kNoAccess}}));
    EXPECT_TRUE(readbacks->IsPending(kBase + 0x10000, 1)) << "page-granular";
    EXPECT_FALSE(readbacks->IsPending(kBase + 0x12000, 0x1000));
    EXPECT_EQ(readbacks->Generation(), 1u);
    // A request of 0 bytes overlaps nothing and never waits.
    EXPECT_FALSE(readbacks->Resolve(kBase + 0x10100, 0, true, ReadbackSource::CpuRead));
    EXPECT_FALSE(readbacks->IsPending(kBase + 0x10100, 0));
    EXPECT_EQ(device.waits, 0);
    EXPECT_FALSE(readbacks->Resolve(kBase + 0x12000, 8, true, ReadbackSource::CpuRead));
    // A game thread's resolve is handed to the GPU thread.
    EXPECT_TRUE(readbacks->Resolve(kBase + 0x10000, 8, false, ReadbackSource::CpuRead));
    EXPECT_EQ(device.sent, 1);
    EXPECT_EQ(device.waits, 1);
    EXPECT_TRUE(Guest(0x10100, 0x1F00, 0x5A));
    EXPECT_TRUE(Guest(0x10000, 0x100, 0)) << "bytes before the image stay";
    EXPECT_EQ(TakeProtects(), (std::vector<ProtectCall>{{kBase + 0x10000, 0x2000, kReadWrite}}));
    EXPECT_EQ(readbacks->PendingBytes(), 0u);
    EXPECT_FALSE(readbacks->HasPending());
    EXPECT_EQ(device.freed.size(), 1u);
    EXPECT_EQ(readbacks->GetCounters().completed, 1u);
    // Queueing raised Generation to 1; completing the copy does not raise it again.
    EXPECT_EQ(readbacks->Generation(), 1u);
}

TEST_F(ImageReadbacksTest, The65thCopyWaitsForAllAndIsQueuedIntoTheEmptiedQueue) {
    Make(Deferred());
    // Fills 1 to 64 differ from each other and from the zeroed guest memory, so a copy written to
    // a neighbour's page or not at all would be caught.
    for (uint32_t i = 0; i < 64; ++i) {
        Queue(uint64_t{i} * 0x1000, 0x1000, static_cast<uint8_t>(i + 1));
    }
    EXPECT_EQ(readbacks->QueueSize(), 64u);
    EXPECT_EQ(device.finishes, 0);
    EXPECT_TRUE(device.written.empty());
    // The count limit is reached here although the bytes are few. One Finish completes all 64
    // copies together, and the new one is queued only after they are written.
    Queue(0x100000, 0x1000, 0xEE);
    EXPECT_EQ(device.finishes, 1);
    EXPECT_EQ(readbacks->GetCounters().waits, 1u);
    EXPECT_EQ(device.written.size(), 64u);
    for (uint32_t i = 0; i < 64; ++i) {
        EXPECT_TRUE(Guest(uint64_t{i} * 0x1000, 0x1000, static_cast<uint8_t>(i + 1))) << i;
    }
    EXPECT_EQ(readbacks->QueueSize(), 1u);
    EXPECT_EQ(readbacks->PendingBytes(), 0x1000u);
    EXPECT_EQ(readbacks->GetCounters().queued, 65u);
    // The peak stays at 64 copies, not 65: the last one was admitted after the pending bytes had
    // dropped to 0.
    EXPECT_EQ(readbacks->GetCounters().peak, 64u * 0x1000);
}

TEST_F(ImageReadbacksTest, ByteLimitWaitsAndAnImageOver64MiBIsWrittenAtOnce) {
    Make(Deferred());
    // 48 MiB pending: 17 more MiB would pass 64 MiB, 16 would not.
    Queue(0, 48 * kMiB, 0x11);
    Queue(48 * kMiB, 16 * kMiB, 0x22);
    EXPECT_EQ(device.finishes, 0);
    Queue(64 * kMiB, kMiB, 0x33);
    EXPECT_EQ(device.finishes, 1) << "64 MiB pending and one more";
    EXPECT_TRUE(Guest(0, 48 * kMiB, 0x11));
    EXPECT_EQ(readbacks->QueueSize(), 1u);
    TakeProtects();
    const size_t written = device.written.size();
    // One byte more than the whole limit would not fit even into an empty queue. The pending 1 MiB
    // copy is written first to keep the order, then this one directly, without being counted as
    // queued.
    Queue(66 * kMiB, 64 * kMiB + 1, 0x44);
    EXPECT_EQ(readbacks->GetCounters().queued, 3u) << "never queued";
    EXPECT_EQ(device.written.size(), written + 2) << "the pending one, then the large one";
    EXPECT_TRUE(Guest(66 * kMiB, 64 * kMiB + 1, 0x44));
    EXPECT_EQ(device.freed.size(), device.written.size());
    const std::vector<ProtectCall> protects = TakeProtects();
    // The large copy never closed its pages, so there is nothing to reopen for it.
    ASSERT_EQ(protects.size(), 1u) << "only the retired one's pages open";
    EXPECT_EQ(protects[0].permission, kReadWrite);
    EXPECT_EQ(readbacks->PendingBytes(), 0u);
}

TEST_F(ImageReadbacksTest, ACancelledCopyCountsAsPendingUntilItsTickAndIsNeverWritten) {
    Make(Deferred());
    Queue(0x20000, 0x3000, 0x77);
    TakeProtects();
    // Touching 4 bytes cancels the whole copy: all three pages open in one call, not just the one
    // at 0x21000.
    readbacks->Cancel(kBase + 0x21000, 4, true);
    EXPECT_EQ(TakeProtects(), (std::vector<ProtectCall>{{kBase + 0x20000, 0x3000, kReadWrite}}));
    EXPECT_EQ(readbacks->GetCounters().canceled, 1u);
    // The GPU may still be writing the staging memory, so a cancelled copy keeps counting against
    // the byte limit until its tick is reached. For lookups and resolves it is already gone.
    EXPECT_EQ(readbacks->PendingBytes(), 0x3000u);
    EXPECT_TRUE(readbacks->HasPending());
    EXPECT_FALSE(readbacks->IsPending(kBase + 0x20000, 0x3000));
    EXPECT_FALSE(readbacks->Resolve(kBase + 0x20000, 0x3000, true, ReadbackSource::CpuRead));
    {
        std::scoped_lock lock{readbacks->Mutex()};
        EXPECT_TRUE(readbacks->Retire()) << "its tick is not reached";
    }
    // Only reached moves, known stays behind, so the next Retire can learn of the progress only by
    // refreshing the tick itself. Retire returns whether copies are left.
    device.reached = device.current;
    {
        std::scoped_lock lock{readbacks->Mutex()};
        EXPECT_FALSE(readbacks->Retire());
    }
    EXPECT_TRUE(device.written.empty());
    EXPECT_TRUE(Guest(0x20000, 0x3000, 0));
    EXPECT_EQ(device.freed.size(), 1u);
    EXPECT_EQ(readbacks->PendingBytes(), 0u);
    EXPECT_TRUE(TakeProtects().empty()) << "released once, at the cancel";
}

// In stale mode a CPU write that shares a page with a copy, but not its bytes, may go on without
// waiting if the copy is at most 65536 bytes. For the first row the copy ends at 0x50100 and the
// write goes to 0x50108, on the same last page; one byte more in the copy makes the same kind of
// write wait.
TEST_F(ImageReadbacksTest, StaleModeByteRuleStopsAt65536Bytes) {
    // Each copy starts 0x100 into a page; the write lands in its last page past its bytes, or
    // in its bytes.
    struct Row {
        uint64_t size;
        bool write_in_bytes;
        bool waits;
    } const rows[] = {
        {65536, false, false},
        {65537, false, true},
        {65536, true, true},
        {4096, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.size << (r.write_in_bytes ? " in" : " beside"));
        // Clears guest memory too, so bytes written by the previous row cannot satisfy the check
        // at the end of this one.
        device = FakeDevice{};
        Make(Deferred(true));
        constexpr uint64_t kAt = 0x40100;
        Queue(kAt, r.size, 0x99);
        // Reads may see the previous contents in this mode, so pages stay readable, IsPending
        // answers false and Generation does not move.
        EXPECT_EQ(TakeProtects()[0].permission, kReadOnly) << "stale mode stops writes only";
        EXPECT_FALSE(readbacks->IsPending(kBase + kAt, r.size)) << "reads never fault";
        EXPECT_EQ(readbacks->Generation(), 0u);
        const uint64_t end = kAt + r.size;
        const uint64_t write = r.write_in_bytes ? end - 8 : end + 8;
        EXPECT_EQ(readbacks->Resolve(kBase + write, 8, false, ReadbackSource::CpuWrite), r.waits);
        EXPECT_EQ(readbacks->GetCounters().byte_rule, r.waits ? 0u : 1u);
        // Here the copy is still queued after the resolve, so its bytes reach guest memory only
        // with FinishAll. In the other rows the resolve has written them already.
        if (!r.waits) {
            EXPECT_EQ(TakeProtects()[0].permission, kReadWrite) << "its pages open at once";
            EXPECT_TRUE(device.written.empty());
            readbacks->FinishAll();
        }
        EXPECT_TRUE(Guest(kAt, r.size, 0x99)) << "written, now or later";
        TakeProtects();
    }
}

// Uploads and image frees know which bytes they need, so in stale mode they skip a copy that
// merely shares a page. Other sources, such as BufferObtain or the unnamed value 11, still wait
// for the page, and setting kNoExactReadbacks brings that back for all of them.
TEST_F(ImageReadbacksTest, StaleModeUploadsAndFreesWaitOnlyForTheirOwnBytes) {
    struct Row {
        ReadbackSource source;
        bool exact_off;
        bool waits;
    } const rows[] = {
        {ReadbackSource::BufferForImage, false, false},
        {ReadbackSource::ImageRefresh, false, false},
        {ReadbackSource::ImageFree, false, false},
        {ReadbackSource::BufferForImage, true, true},
        {ReadbackSource::ImageFree, true, true},
        {ReadbackSource::BufferObtain, false, true},
        {ReadbackSource::CacheCleanup, false, true},
        {static_cast<ReadbackSource>(11), false, true},
    };
    // The mask outlives this test, so each row builds on the saved value and the end puts it back.
    const uint64_t mask = gpu_disabled_optimizations_mask();
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << "source " << static_cast<int>(r.source)
                                        << (r.exact_off ? " bit 59" : ""));
        set_gpu_disabled_optimizations_mask(r.exact_off ? mask | VideoCore::kNoExactReadbacks
                                                        : mask);
        device = FakeDevice{};
        Make(Deferred(true));
        // The copy covers 0x80100 to 0x80300. The request at 0x80800 shares only its page, while
        // the later one at 0x80200 falls inside it.
        Queue(0x80100, 0x200, 0x42);
        // Same page, other bytes.
        EXPECT_EQ(readbacks->Resolve(kBase + 0x80800, 0x100, true, r.source), r.waits);
        EXPECT_EQ(readbacks->GetCounters().exact_skips, r.waits ? 0u : 1u);
        EXPECT_EQ(device.waits, r.waits ? 1 : 0);
        // Its own bytes always wait.
        if (!r.waits) {
            EXPECT_TRUE(readbacks->Resolve(kBase + 0x80200, 4, true, r.source));
            EXPECT_TRUE(Guest(0x80100, 0x200, 0x42));
        }
        TakeProtects();
    }
    // Reached even when a row fails, since EXPECT macros do not leave the test.
    set_gpu_disabled_optimizations_mask(mask);
}

TEST_F(ImageReadbacksTest, TheOwnersEndWritesEveryActiveCopyFirst) {
    Make(Deferred());
    Queue(0x1000, 0x1000, 0x01);
    Queue(0x3000, 0x1000, 0x02);
    Queue(0x5000, 0x1000, 0x03);
    // The middle copy is cancelled but still queued: FinishAll must release its staging memory
    // without writing its bytes, which is why three are freed and only two areas change.
    readbacks->Cancel(kBase + 0x3000, 0x1000, true);
    readbacks->FinishAll();
    EXPECT_EQ(device.finishes, 1);
    EXPECT_TRUE(Guest(0x1000, 0x1000, 0x01));
    EXPECT_TRUE(Guest(0x3000, 0x1000, 0));
    EXPECT_TRUE(Guest(0x5000, 0x1000, 0x03));
    EXPECT_EQ(device.freed.size(), 3u);
    EXPECT_EQ(readbacks->QueueSize(), 0u);
}

TEST_F(ImageReadbacksTest, RequestsReachingTheTopOfTheAddressSpaceNeitherWrapNorMiss) {
    Make(Deferred());
    Queue(0x6000, 0x1000, 0x31);
    // Ends past 2^64: cut at the top, still after the copy.
    EXPECT_FALSE(readbacks->Resolve(~uint64_t{0} - 3, 100, true, ReadbackSource::CpuRead));
    EXPECT_FALSE(readbacks->IsPending(kBase + 0x8000, ~uint64_t{0}))
        << "from past the copy to the top";
    // With wrapping, the end would be kBase + 0x4FFF, below the copy at kBase + 0x6000, and the
    // copy would be missed.
    EXPECT_TRUE(readbacks->IsPending(kBase + 0x5000, ~uint64_t{0}));
    readbacks->Cancel(0, ~uint64_t{0}, false);
    EXPECT_EQ(readbacks->GetCounters().canceled, 1u);
}

// The size is pitch times height of mip 0, times bytes per block, depth and layers. The last row
// checks that the layers are multiplied in 64 bits too: 2^32 blocks of 8 bytes in 2^11 layers are
// 2^46 bytes.
TEST(ImageDownloadSize, GuestLayoutOfMipZeroInSixtyFourBits) {
    struct Row {
        uint32_t bits, pitch, height, depth, layers;
        uint64_t bytes;
    } const rows[] = {
        {32, 128, 5, 1, 1, 128ull * 5 * 4},
        {32, 64, 32, 3, 1, 64ull * 32 * 4 * 3},
        {8, 256, 16, 1, 6, 256ull * 16 * 6},
        // 2^36 bytes: 0 in 32 bits, which would pass any size check.
        {128, 65536, 65536, 1, 1, 1ull << 36},
        {64, 65536, 65536, 1, 2048, 1ull << 46},
    };
    for (const Row& r : rows) {
        VideoCore::ImageInfo info;
        info.bits_per_block = r.bits;
        info.pitch = r.pitch / 2; // the description's own pitch is not the layout's
        info.mips[0].pitch = r.pitch;
        info.mips[0].height = r.height;
        // Also wrong on purpose: using it in the first row would give 128 * 4 * 4 = 2048 bytes
        // instead of 2560.
        info.height = r.height - 1;
        info.depth = r.depth;
        info.layers = r.layers;
        EXPECT_EQ(VideoCore::ImageDownloadSize(info), r.bytes) << r.bits << " " << r.pitch;
    }
}

TEST(ImageReadbackSettings, StartLineSaysModeAndStaleReads) {
    EXPECT_EQ(VideoCore::ReadbackStartLine({}),
              "GPU: deferred image readback disabled (64 copies, 64 MiB pending limit)\n");
    EXPECT_EQ(VideoCore::ReadbackStartLine({.deferred = true, .stale = true}),
              "GPU: deferred image readback enabled (64 copies, 64 MiB pending limit); CPU reads "
              "use the previous frame's copy\n");
    EXPECT_EQ(VideoCore::FormatValueName(37), "R8G8B8A8Unorm");
    // A number that is no Vulkan format still yields a text, with the value in hex, so a log line
    // can always be made.
    EXPECT_EQ(VideoCore::FormatValueName(0x7FFF0001), "invalid ( 7fff0001 )");
}

// Follows one reporting period through every kind of profile line, then checks what the next
// period inherits. The wait step of 2.5 ms gives the exact times in the source line.
TEST_F(ImageReadbacksTest, ProfileGolden) {
    Make(Deferred(true, true));
    device.wait_step_ns = 2'500'000;
    constexpr uint64_t kA = 0x100000, kB = 0x200000, kC = 0x300100;
    // A's 256 KiB and B's 64 KiB are pending together, 0.3125 MiB, and this is the peak of 0.31
    // printed below.
    Queue(kA, 0x40000, 1, 256, 256, 32, 37);
    Queue(kB, 0x10000, 2, 128, 128, 32, 37);
    // A write into A's bytes waits (A and B are written).
    EXPECT_TRUE(readbacks->Resolve(kBase + kA + 0x100, 8, true, ReadbackSource::CpuWrite));
    Queue(kA, 0x40000, 3, 256, 256, 32, 37);
    Queue(kC, 0x200, 4, 16, 8, 32, 9);
    // An image free beside C's bytes, then a CPU write there: neither waits.
    EXPECT_FALSE(readbacks->Resolve(kBase + 0x300400, 4, true, ReadbackSource::ImageFree));
    EXPECT_FALSE(readbacks->Resolve(kBase + 0x300400, 4, true, ReadbackSource::CpuWrite));
    // Cancelled but not retired, A still counts as pending: 0x40000 + 0x200 bytes, printed as 0.25
    // MiB.
    readbacks->Cancel(kBase + kA, 0x40000, true);

    testing::internal::CaptureStdout();
    // Sets the clock outright, so the 2.5 ms of the wait do not shift the period, which began at 0
    // when Make ran.
    device.now = 4'999'999'999;
    {
        std::scoped_lock lock{readbacks->Mutex()};
        readbacks->MaybePrintProfile();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "before 5 s";
    testing::internal::CaptureStdout();
    device.now = 5'000'000'000;
    {
        std::scoped_lock lock{readbacks->Mutex()};
        readbacks->MaybePrintProfile();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Readback profile: queued 4, completed 2, demand/budget waits 1, canceled 1, "
              "pending 0.25 MiB, peak 0.31 MiB\n"
              "Readback source cpu-write: hits 1, waits 1, wait 2.500 ms, max 2.500 ms, 0.00 MiB\n"
              "Readback byte rule: 1 CPU writes went on without waiting\n"
              "Readback exact waits: 1 image uploads/frees skipped a copy on a shared page\n"
              "Readback image 0x100100000: 256x256, 32 bits, R8G8B8A8Unorm, 2 copies, 1 CPU "
              "accesses while pending\n"
              "Readback image 0x100200000: 128x128, 32 bits, R8G8B8A8Unorm, 1 copies, 0 CPU "
              "accesses while pending\n"
              "Readback image 0x100300100: 16x8, 32 bits, R8Unorm, 1 copies, 0 CPU accesses "
              "while pending\n");
    // TakeProfile is called with the mutex held, like MaybePrintProfile. The lock ends with the
    // test body, before the fixture destroys the queue.
    std::scoped_lock lock{readbacks->Mutex()};
    EXPECT_EQ(readbacks->TakeProfile(),
              "Readback profile: queued 0, completed 0, demand/budget waits 0, canceled 0, "
              "pending 0.25 MiB, peak 0.25 MiB\n"
              "Readback byte rule: 0 CPU writes went on without waiting\n"
              "Readback exact waits: 0 image uploads/frees skipped a copy on a shared page\n")
        << "counters, sources and images start over; the peak from what is pending";
}

TEST_F(ImageReadbacksTest, ProfileListsAtMostFourImagesByCopiesAndNothingWithoutStatistics) {
    Make(Deferred(false, true));
    // Six images, image i copied i + 1 times.
    for (uint32_t i = 0; i < 6; ++i) {
        for (uint32_t c = 0; c <= i; ++c) {
            Queue(uint64_t{i} * 0x10000, 0x1000, 1, 32, 32, 32, 37);
            // Each copy completes before the next is queued, so the statistics must outlast the
            // queue entries.
            readbacks->FinishAll();
        }
    }
    std::string profile;
    {
        std::scoped_lock lock{readbacks->Mutex()};
        profile = readbacks->TakeProfile();
    }
    std::vector<std::string> images;
    for (size_t at = profile.find("Readback image"); at != std::string::npos;
         at = profile.find("Readback image", at + 1)) {
        images.push_back(profile.substr(at, profile.find('\n', at) - at));
    }
    // The four most copied images are listed in falling order, 6, 5, 4 and 3 copies, so the last
    // line is image 2 at 0x100020000.
    ASSERT_EQ(images.size(), 4u) << profile;
    EXPECT_NE(images[0].find("0x100050000: 32x32, 32 bits, R8G8B8A8Unorm, 6 copies"),
              std::string::npos)
        << images[0];
    EXPECT_NE(images[3].find("0x100020000: 32x32, 32 bits, R8G8B8A8Unorm, 3 copies"),
              std::string::npos)
        << images[3];
    EXPECT_EQ(profile.find("byte rule"), std::string::npos) << "stale mode only";

    // The second half has perf_diag off: although 10 s pass, twice the period, nothing may be
    // printed.
    device = FakeDevice{};
    Make(Deferred());
    Queue(0, 0x1000, 1);
    device.now += 10'000'000'000;
    testing::internal::CaptureStdout();
    {
        std::scoped_lock lock{readbacks->Mutex()};
        readbacks->MaybePrintProfile();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace image_readbacks_test
