// The texture cache's registry on lavapipe images: memory counts, page entries,
// aliases and watches (seen through the page manager's recorded protection),
// invalidation and refresh (with the uploads recorded instead of run), and
// collection with deferred deletion (with the device memory injected).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "common/gpu_log_testing.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::TextureCache;

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;
// The recorded page manager's range: guest addresses of these tests.
constexpr uint64_t kBase = 1ull << 32;
// Sizes both the tracked range and the guest array, so offsets whose bytes are hashed or written
// back must stay below 0x4000000. It spans 64 of the registry's 1 MiB pages.
constexpr uint64_t kRange = 64 * kMiB;

// Records the uploads, defers deletions until the test runs them, reads guest bytes from
// a host array and reports the device memory the test sets.
class RecordingCache : public TextureCache {
public:
    using TextureCache::TextureCache;

    // One inner list for each call of UploadImageBytes, holding that call's copies. The outer size
    // therefore counts uploads, and an inner size counts the levels copied.
    std::vector<std::vector<vk::BufferImageCopy>> uploads;
    // Work stays here in the order it was queued, until RunDeferred. Tests look at released images
    // in this gap, while their slots are still live.
    std::vector<Common::UniqueFunction<void>> deferred;
    // A budget far above the usage: no collection unless a test asks for one.
    VideoCore::DeviceMemoryStatus memory{true, true, 100 * kMiB, 1000 * kMiB};
    // Indexed by guest address minus kBase and filled with zeros. Tests change a byte here to give
    // an image new content.
    std::vector<uint8_t> guest = std::vector<uint8_t>(kRange, 0);
    // Counts only the calls made while own_downloads is false. The cache's own step does not add
    // to it.
    int downloads = 0;
    // Use the cache's own download step instead of counting.
    bool own_downloads = false;

    // Plays the part of the GPU having finished with released images. The list is moved out first,
    // so an operation that defers another one appends to the member without disturbing this loop,
    // and the new one waits for the next call.
    void RunDeferred() {
        auto ops = std::move(deferred);
        deferred.clear();
        for (auto& op : ops) {
            op();
        }
        // The next holder of the cache's lock frees the slots.
        TextureCache::CacheLock lock(*this);
    }

protected:
    // Stands in for a finished upload. The copies are duplicated because a span does not own them,
    // and the dirty bits are cleared so that a following refresh finds the image clean.
    void UploadImageBytes(VideoCore::Image& image,
                          std::span<vk::BufferImageCopy> copies) override {
        uploads.emplace_back(copies.begin(), copies.end());
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    VideoCore::DeviceMemoryStatus QueryDeviceMemory() const override { return memory; }

public:
    // What the cache itself asks the device.
    VideoCore::DeviceMemoryStatus QueryDevice() const { return TextureCache::QueryDeviceMemory(); }

protected:
    void DeferOperation(Common::UniqueFunction<void> operation) override {
        deferred.push_back(std::move(operation));
    }
    // Has no bounds check: the address must be at or above kBase and the bytes must end within
    // kRange, or the copy runs outside the guest array.
    bool WriteDownloadedBytes(uint64_t address, std::span<const uint8_t> bytes) override {
        std::copy(bytes.begin(), bytes.end(), guest.begin() + (address - kBase));
        return true;
    }
    // By default reports success without touching guest memory, so that eviction can go on and the
    // test only counts the attempts. With own_downloads set, the real step runs and its bytes
    // arrive through WriteDownloadedBytes.
    bool DownloadImageMemory(ImageId id) override {
        if (own_downloads) {
            return TextureCache::DownloadImageMemory(id);
        }
        ++downloads;
        return true;
    }
    // Unseeded XXH3 over the host array. Tests compute the same function directly to compare it
    // with an image's stored hash, so the two must stay identical.
    uint64_t HashGuestMemory(uint64_t address, uint64_t size) const override {
        return XXH3_64bits(guest.data() + (address - kBase), size);
    }
};

// Builds a fresh cache for each test over the inherited instance, scheduler and runtime, with a
// recording page manager. The helpers take the cache's lock themselves where they change the
// registry, so tests mostly take it only around direct calls such as ReleaseImage.
class TextureCacheRegistryTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // The base comes first because the inherited instance, scheduler and runtime are
        // dereferenced below.
        RuntimeTest::SetUpOnLavapipe();
        pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kBase, kRange});
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        cache = std::make_unique<RecordingCache>(*instance, *scheduler, *runtime, *stream,
                                                 pages->manager);
    }
    void TearDownOnLavapipe() override {
        // Submitted work has to end before the images and the stream buffer it may use are
        // destroyed. After that the cache goes first, since it was built on the stream and the
        // page manager.
        scheduler->Finish();
        cache.reset();
        stream.reset();
        pages.reset();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Describes an RGBA8 2D image at kBase plus the offset. Calls with equal arguments give equal
    // descriptions, which is how tests make aliases. Tests that need a certain byte range
    // overwrite guest_size afterwards, independently of width and height.
    static ImageInfo Info(uint64_t offset, uint32_t width = 16, uint32_t height = 16) {
        ImageInfo info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                   AmdGpu::ImageType::Color2D, width, height);
        info.guest_address = kBase + offset;
        return info;
    }
    // The lock lasts only for this call, so a test can go on to use entry points that lock for
    // themselves.
    ImageId Insert(const ImageInfo& info) {
        TextureCache::CacheLock lock(*cache);
        return cache->InsertImage(info);
    }
    // Gives a watched image with no stale bits, so a stale bit seen later must come from the
    // operation under test. Insert has released its own lock before the second one is taken here.
    ImageId InsertWatched(const ImageInfo& info) {
        const ImageId id = Insert(info);
        TextureCache::CacheLock lock(*cache);
        cache->TrackImage(id);
        cache->ImageAt(id).flags &= ~VideoCore::Image::kDirtyBits;
        return id;
    }
    // Still usable after ReleaseImage, because the slot lives on until RunDeferred. Tests rely on
    // this to read the flags of evicted images.
    VideoCore::Image& At(ImageId id) { return cache->ImageAt(id); }
    // Empties the record while returning it, so each call yields just the protections made since
    // the previous one. Calling it and dropping the result discards earlier noise.
    std::vector<page_manager_test::ProtectCall> TakeProtects() {
        std::lock_guard lock(pages->impl->mutex);
        return std::exchange(pages->impl->calls, {});
    }
    void Refresh(ImageId id) {
        TextureCache::CacheLock lock(*cache);
        cache->RefreshImage(id);
    }
    // Walks the range's 1 MiB pages, from page 4096 (kBase >> 20) up to but not including 4160. A
    // page without an entry gives null and counts as zero; a page counts once even if the id were
    // listed in it twice.
    size_t PagesHolding(ImageId id) {
        size_t count = 0;
        for (uint64_t page = kBase >> 20; page < (kBase + kRange) >> 20; ++page) {
            const VideoCore::ImageIds* entry = cache->PageEntry(page);
            count += entry && std::find(entry->begin(), entry->end(), id) != entry->end();
        }
        return count;
    }

    // Members are destroyed in reverse order, so the cache goes before the stream and the page
    // manager, matching the explicit teardown.
    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<RecordingCache> cache;
};

using page_manager_test::ProtectCall;
// The third field of a recorded ProtectCall: this value when a watch is set, the next one when it
// is released.
constexpr int kReadOnly = 1;
constexpr int kReadWrite = 3;

// The count rounds guest_size up to whole KiB, while page entries depend on where the range starts
// and ends. For example, 4097 bytes from 1 MiB - 4096 count as 5120 and end one byte into the
// second page, giving two entries. The last case starts 512 bytes into page 1 and ends 512 bytes
// into page 4, giving four. A size of zero still yields an image, but no memory and no pages.
TEST_F(TextureCacheRegistryTest, MemoryCountsWholeKibibytesAndPagesFollowTheRange) {
    struct Case {
        uint64_t offset;
        uint32_t guest_size;
        uint64_t counted;
        size_t pages;
    } const cases[] = {
        {0, 1, 1024, 1},
        {0, 0, 0, 0},
        {0, 1025, 2048, 1},
        // Ending exactly on a 1 MiB boundary, then one byte later.
        {kMiB - 4096, 4096, 4096, 1},
        {kMiB - 4096, 4097, 5120, 2},
        {kMiB + 512, 3 * kMiB, 3 * kMiB, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.offset << " + " << c.guest_size);
        ImageInfo info = Info(c.offset);
        info.guest_size = c.guest_size;
        // Compared as a difference, so each case stands alone whatever was counted before it.
        const uint64_t before = cache->MemoryInUse();
        const uint64_t epoch = cache->Generation();
        const ImageId id = Insert(info);
        ASSERT_TRUE(id);
        EXPECT_EQ(cache->MemoryInUse() - before, c.counted);
        EXPECT_EQ(PagesHolding(id), c.pages);
        EXPECT_EQ(cache->Generation(), epoch + 1);
        // Taken only after Insert, which locks for itself. Releasing takes the image out of the
        // count and the page entries at once, while its slot stays live.
        TextureCache::CacheLock lock(*cache);
        cache->ReleaseImage(id);
        EXPECT_EQ(cache->MemoryInUse(), before);
        EXPECT_EQ(PagesHolding(id), 0u);
        EXPECT_TRUE(cache->IsLive(id)) << "the slot waits for the deferred deletion";
    }
    cache->RunDeferred();
    EXPECT_EQ(cache->LiveImageCount(), 0u);
}

TEST_F(TextureCacheRegistryTest, BetweenDriverQueriesCollectionKeepsItsOwnCount) {
    // Without the device's memory budget there are no driver figures whose rate could be tested.
    if (!instance->GetCapabilities().memory_budget) {
        GTEST_SKIP() << "the device has no memory budget";
    }
    // One driver query a submission cost a file read on some drivers: a second query right
    // after the first brings no new figures.
    EXPECT_TRUE(cache->QueryDevice().has_budget);
    EXPECT_FALSE(cache->QueryDevice().has_budget);
    // The injected status replaces the real query from here on: 100 MiB used of 1000 MiB. The
    // submission below adopts that usage as the cache's own count.
    cache->memory = {true, true, 100 * kMiB, 1000 * kMiB};
    cache->OnSubmit();
    ASSERT_EQ(cache->MemoryInUse(), 100 * kMiB);
    // Without new figures the images registered since stay counted.
    cache->memory = {};
    // Three whole MiB, so rounding to KiB adds nothing and the expected count is exactly 100 + 3 =
    // 103 MiB.
    ImageInfo info = Info(0);
    info.guest_size = 3 * kMiB;
    ASSERT_TRUE(Insert(info));
    cache->OnSubmit();
    EXPECT_EQ(cache->MemoryInUse(), 103 * kMiB);
}

TEST_F(TextureCacheRegistryTest, ImagesPastTheAddressSpaceAreRefusedWithOneLine) {
    ImageInfo info = Info(0);
    // With 8192 bytes starting 4096 below the limit, the first half of the image fits and the
    // second does not. The whole image is refused, leaving no slot and no counted memory.
    info.guest_address = TextureCache::kAddressLimit - 4096;
    info.guest_size = 8192;
    testing::internal::CaptureStderr();
    const ImageId id = Insert(info);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(id);
    EXPECT_EQ(cache->LiveImageCount(), 0u);
    EXPECT_EQ(cache->MemoryInUse(), 0u);
    EXPECT_NE(log.find("past the texture cache's address space"), std::string::npos) << log;
    // A base descriptor words can reach.
    info.guest_address = 1ull << 45;
    // Captured to keep the message out of the test output; its text is not compared this time.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Insert(info));
    testing::internal::GetCapturedStderr();
}

TEST_F(TextureCacheRegistryTest, AliasesShareOneEntryAndTheNewestContentIsPrimary) {
    const ImageId first = Insert(Info(0));
    // Ticks are set by hand to decide which alias holds the newest content. With 5 here, the first
    // image outranks the one inserted next.
    At(first).modification_tick = 5;
    const ImageId second = Insert(Info(0));
    auto entry = cache->AliasAt(kBase);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->count, 2u);
    EXPECT_EQ(entry->primary, first) << "the new image never becomes primary";
    EXPECT_TRUE(At(first).flags & VideoCore::Aliased);
    EXPECT_TRUE(At(second).flags & VideoCore::Aliased);

    // A third: the registered alias with the highest modification tick wins.
    At(second).modification_tick = 9;
    // The primary is looked up again after this insertion. The ticks are then 5 for the first and
    // 9 for the second, so the second takes over and the newcomer is passed over.
    const ImageId third = Insert(Info(0));
    entry = cache->AliasAt(kBase);
    EXPECT_EQ(entry->count, 3u);
    EXPECT_EQ(entry->primary, second);

    // A different layout at the same address is no alias.
    const ImageId other = Insert(Info(0, 32, 4));
    EXPECT_FALSE(At(other).flags & VideoCore::Aliased);
    EXPECT_EQ(cache->AliasAt(kBase)->count, 3u);

    // Deleting aliases: the count drops, then the last pair dissolves.
    TextureCache::CacheLock lock(*cache);
    // Three aliases become two and the entry stays. Releasing one more leaves a single image,
    // which is no alias of anything, so the entry disappears as well.
    cache->ReleaseImage(third);
    EXPECT_EQ(cache->AliasAt(kBase)->count, 2u);
    cache->ReleaseImage(second);
    EXPECT_FALSE(cache->AliasAt(kBase));
    EXPECT_FALSE(At(first).flags & VideoCore::Aliased) << "the survivor's flag is cleared";
}

// Tracking protects whole 4 KiB pages around the image. Releasing the head or tail gives back one
// page and moves the watch bound to the page boundary. For the unaligned head, 0x20800 + 0x3000
// ends at 0x23800, so pages 0x20000 to 0x24000 are protected, and after the release the watch
// starts at 0x21000.
TEST_F(TextureCacheRegistryTest, WatchesProtectTheImageAndReleaseInPieces) {
    struct Case {
        const char* name;
        uint64_t offset;
        uint32_t size;
        bool head; // release the head page, else the tail page
        // Empty when the release must make no protection call, as for a tail that already ends on
        // a page boundary.
        std::vector<ProtectCall> released;
        uint64_t watch_begin, watch_end; // after, relative to kBase (0: unwatched)
        bool hashed;
    };
    const Case cases[] = {
        {"aligned head", 0x10000, 0x3000, true, {{kBase + 0x10000, 0x1000, kReadWrite}},
         0x11000, 0x13000, false},
        {"unaligned head", 0x20800, 0x3000, true, {{kBase + 0x20000, 0x1000, kReadWrite}},
         0x21000, 0x23800, false},
        {"aligned end: tail keeps its watch", 0x30000, 0x3000, false, {}, 0x30000, 0x33000,
         false},
        {"unaligned tail", 0x40000, 0x2800, false, {{kBase + 0x42000, 0x1000, kReadWrite}},
         0x40000, 0x42000, false},
        {"one aligned page: head ends unwatched", 0x50000, 0x1000, true,
         {{kBase + 0x50000, 0x1000, kReadWrite}}, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = Info(c.offset);
        info.guest_size = c.size;
        const ImageId id = Insert(info);
        TextureCache::CacheLock lock(*cache);
        // Drops whatever was recorded before, so that the next TakeProtects holds the calls of
        // TrackImage alone.
        TakeProtects();
        cache->TrackImage(id);
        // Rounds the start down and the end up to 4 KiB. For offset 0x40000 and size 0x2800 the
        // end 0x42800 becomes 0x43000, three pages in one call.
        const uint64_t page_begin = (kBase + c.offset) & ~0xFFFull;
        const uint64_t page_end = (kBase + c.offset + c.size + 0xFFF) & ~0xFFFull;
        EXPECT_THAT(TakeProtects(), testing::ElementsAre(ProtectCall{
                                        page_begin, page_end - page_begin, kReadOnly}));
        // Clears the stale bits a new image starts with. Otherwise NeedsHashCheck could be left
        // over from the insertion instead of coming from the release.
        At(id).flags = VideoCore::Registered;
        if (c.head) {
            cache->ReleaseWatchHead(id);
        } else {
            cache->ReleaseWatchTail(id);
        }
        EXPECT_EQ(TakeProtects(), c.released);
        // Zero means unwatched and has to stay zero; subtracting kBase from it would wrap around
        // to a huge value.
        const auto relative = [](uint64_t a) { return a ? a - kBase : 0; };
        EXPECT_EQ(relative(At(id).watch_begin), c.watch_begin);
        EXPECT_EQ(relative(At(id).watch_end), c.watch_end);
        EXPECT_EQ((At(id).flags & VideoCore::NeedsHashCheck) != 0, c.hashed);
        if (c.hashed) {
            // An image that loses its last watched page can no longer notice writes, so the hash
            // of its bytes at that moment is what later refreshes compare against.
            EXPECT_EQ(At(id).hash, XXH3_64bits(cache->guest.data() + c.offset, c.size));
        }
        // Gives back what the case left watched. The images stay registered, but the cases use
        // separate pages and do not affect one another.
        cache->ReleaseWatch(id);
        TakeProtects();
    }
}

// The image covers [0x10800, 0x13800). Releasing both ends leaves 0x11000 to 0x13000 watched, so
// tracking again has to protect just the two missing pages, not the whole range. The bounds return
// to the image's exact bytes, not to page boundaries.
TEST_F(TextureCacheRegistryTest, TrackingRestoresAReleasedHeadAndTail) {
    ImageInfo info = Info(0x10800);
    info.guest_size = 0x3000;
    const ImageId id = Insert(info);
    TextureCache::CacheLock lock(*cache);
    cache->TrackImage(id);
    cache->ReleaseWatchHead(id);
    cache->ReleaseWatchTail(id);
    // The initial tracking and both releases have recorded calls that must not mix with those of
    // the second tracking.
    TakeProtects();
    cache->TrackImage(id);
    EXPECT_THAT(TakeProtects(),
                testing::ElementsAre(ProtectCall{kBase + 0x10000, 0x1000, kReadOnly},
                                     ProtectCall{kBase + 0x13000, 0x1000, kReadOnly}));
    EXPECT_EQ(At(id).watch_begin, kBase + 0x10800);
    EXPECT_EQ(At(id).watch_end, kBase + 0x13800);
}

// A write that misses the image's bytes but hits its first or last page only gives up that page.
// When both are gone nothing is watched, and the image falls back to a hash check. In the second
// case [0x10000, 0x10100) frees the head and [0x11900, 0x11910) frees the tail. A write on the
// bytes themselves marks the image as modified and drops the whole watch.
TEST_F(TextureCacheRegistryTest, CpuWritesMarkOrUnwatchTheImagesTheyTouch) {
    // The image covers [0x10800, 0x11800): two 4 KiB pages, neither whole.
    struct Write {
        uint64_t offset;
        uint64_t size;
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
        uint32_t flags; // of the stale bits, after
        uint64_t watch_begin, watch_end;
    };
    const Case cases[] = {
        {"write ending in the first page", {{0x10000, 0x100}}, 0, 0x11000, 0x11800},
        {"then one on the last page",
         {{0x10000, 0x100}, {0x11900, 0x10}},
         VideoCore::NeedsHashCheck,
         0,
         0},
        {"write on the image's bytes", {{0x11000, 4}}, VideoCore::CpuModified, 0, 0},
        {"write elsewhere", {{0x20000, 0x1000}}, 0, 0x10800, 0x11800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = Info(0x10800);
        info.guest_size = 0x1000;
        const ImageId id = InsertWatched(info);
        for (const Write& w : c.writes) {
            // Called without the lock held, since this entry point takes it itself.
            cache->InvalidateMemory(kBase + w.offset, w.size);
        }
        const auto relative = [](uint64_t a) { return a ? a - kBase : 0; };
        EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, c.flags);
        EXPECT_EQ(relative(At(id).watch_begin), c.watch_begin);
        EXPECT_EQ(relative(At(id).watch_end), c.watch_end);
        if (c.flags == VideoCore::NeedsHashCheck) {
            EXPECT_EQ(At(id).hash, XXH3_64bits(cache->guest.data() + 0x10800, 0x1000));
            // Unchanged bytes: the next refresh uploads nothing and clears the bits.
            const size_t uploads = cache->uploads.size();
            Refresh(id);
            EXPECT_EQ(cache->uploads.size(), uploads);
            EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, 0u);
        }
        // Each case inserts the same description at the same address. Without the release the next
        // image would become an alias of this one.
        TextureCache::CacheLock lock(*cache);
        cache->ReleaseImage(id);
    }
}

// The image fits inside one page, so the write to [0x10000, 0x10010) frees its only page without
// touching its bytes. There is no head or tail left to keep, so the watch ends and the hash
// decides later.
TEST_F(TextureCacheRegistryTest, WrittenPagesWithoutTheImageBytesAskForAHash) {
    // An image lying inside the written pages without being written: [0x10100, 0x10200).
    ImageInfo info = Info(0x10100);
    info.guest_size = 0x100;
    const ImageId id = InsertWatched(info);
    // Makes the image's bytes differ from the zero fill, so the stored hash has to come from the
    // right place in guest memory.
    cache->guest[0x10150] = 7;
    cache->InvalidateMemory(kBase + 0x10000, 0x10);
    EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, VideoCore::NeedsHashCheck);
    EXPECT_EQ(At(id).hash, XXH3_64bits(cache->guest.data() + 0x10100, 0x100));
    EXPECT_EQ(At(id).watch_begin, 0u);
}

TEST_F(TextureCacheRegistryTest, RefreshUploadsOnlyChangedBytes) {
    ImageInfo info = Info(0x10000);
    const ImageId id = Insert(info);
    // New: all three stale bits; one copy for the one level.
    Refresh(id);
    ASSERT_EQ(cache->uploads.size(), 1u);
    // Refers into the uploads list. Read it before the next upload, which may grow the list and
    // leave the reference dangling.
    const vk::BufferImageCopy& copy = cache->uploads[0][0];
    EXPECT_EQ(copy.bufferOffset, info.mips[0].offset);
    EXPECT_EQ(copy.bufferRowLength, info.mips[0].pitch);
    EXPECT_EQ(copy.imageExtent, (vk::Extent3D{16, 16, 1}));
    EXPECT_EQ(copy.imageSubresource.layerCount, 1u);

    // A hash check with unchanged bytes uploads nothing and clears the bits.
    {
        TextureCache::CacheLock lock(*cache);
        cache->MarkForHashCheck(id);
    }
    Refresh(id);
    EXPECT_EQ(cache->uploads.size(), 1u);
    EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, 0u);

    // Changed bytes upload.
    {
        TextureCache::CacheLock lock(*cache);
        cache->MarkForHashCheck(id);
    }
    // Changed after the mark, so the stored hash still describes the old bytes and the refresh
    // sees a difference. Changing the byte before the mark could hide it.
    cache->guest[0x10004] ^= 0xFF;
    Refresh(id);
    EXPECT_EQ(cache->uploads.size(), 2u);

    // A multisampled guest image is never refreshed.
    ImageInfo msaa = Info(0x40000);
    msaa.guest_samples = 4;
    const ImageId multi = Insert(msaa);
    Refresh(multi);
    EXPECT_EQ(cache->uploads.size(), 2u);
    // The stale bits stay set because nothing was uploaded, unlike after a hash check that finds
    // equal bytes.
    EXPECT_NE(At(multi).flags & VideoCore::Image::kDirtyBits, 0u);
}

// Once the GPU has written an image, a refresh compares each level's hash on its own, so that only
// changed levels are overwritten. The image has three levels: 16x16, 8x8 and 4x4.
TEST_F(TextureCacheRegistryTest, GpuWrittenImagesUploadOnlyChangedLevels) {
    ImageInfo info = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                               AmdGpu::ImageType::Color2D, 16, 16, 1, 1, 3);
    info.guest_address = kBase + 0x10000;
    const ImageId id = Insert(info);
    // Replaces the initial flags. GpuModified selects the comparison by level, and CpuModified
    // makes the image stale so that the refresh does something.
    At(id).flags = VideoCore::Registered | VideoCore::GpuModified | VideoCore::CpuModified;
    Refresh(id);
    ASSERT_EQ(cache->uploads.size(), 1u);
    EXPECT_EQ(cache->uploads[0].size(), 3u) << "first hashes differ from the zero start";
    // Only level 1 changes.
    cache->guest[0x10000 + info.mips[1].offset] ^= 1;
    At(id).flags |= VideoCore::CpuModified;
    Refresh(id);
    ASSERT_EQ(cache->uploads.size(), 2u);
    ASSERT_EQ(cache->uploads[1].size(), 1u);
    EXPECT_EQ(cache->uploads[1][0].imageSubresource.mipLevel, 1u);
    // Nothing changed: no upload, the bits clear.
    At(id).flags |= VideoCore::CpuModified;
    Refresh(id);
    EXPECT_EQ(cache->uploads.size(), 2u);
    EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, 0u);
}

// A buffer write that lands inside a GPU-written image but not on its first byte leaves it alone.
// Any other write shown here marks it and resets its modification tick, so it no longer counts as
// the newest among aliases.
TEST_F(TextureCacheRegistryTest, GpuBufferWritesMarkImagesUnlessInsideGpuContent) {
    struct Case {
        const char* name;
        bool gpu_written;
        uint64_t write_offset; // from the image start
        bool marked;
    } const cases[] = {
        {"inside a GPU-written image", true, 0x200, false},
        {"at a GPU-written image's first byte", true, 0, true},
        {"inside a guest-filled image", false, 0x200, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId id = InsertWatched(Info(0x10000));
        // A nonzero starting value, so that the reset to zero can be told apart from a tick that
        // was left alone.
        At(id).modification_tick = 3;
        if (c.gpu_written) {
            At(id).flags |= VideoCore::GpuModified;
        }
        cache->InvalidateMemoryFromGPU(kBase + 0x10000 + c.write_offset, 16);
        EXPECT_EQ((At(id).flags & VideoCore::GpuMemoryModified) != 0, c.marked);
        EXPECT_EQ(At(id).modification_tick, c.marked ? 0u : 3u);
        EXPECT_NE(At(id).watch_begin, 0u) << "watches stay";
        // The next case reuses the address, so this image has to go or the two would be aliases.
        TextureCache::CacheLock lock(*cache);
        cache->ReleaseImage(id);
    }
}

TEST_F(TextureCacheRegistryTest, ReloadHostWritesAndUnmap) {
    const ImageId plain = InsertWatched(Info(0x10000));
    // Reload must pass over this image, since its newest content came from the GPU, and over the
    // alias pair below. Only the plain image is reloaded, hence the returned count of 1.
    const ImageId gpu = InsertWatched(Info(0x20000));
    At(gpu).flags |= VideoCore::GpuModified;
    const ImageId alias_a = InsertWatched(Info(0x30000));
    const ImageId alias_b = InsertWatched(Info(0x30000));
    EXPECT_EQ(cache->ReloadFromGuest(), 1u);
    EXPECT_TRUE(At(plain).flags & VideoCore::CpuModified);
    EXPECT_EQ(At(plain).watch_begin, 0u);
    for (const ImageId id : {gpu, alias_a, alias_b}) {
        EXPECT_FALSE(At(id).flags & VideoCore::CpuModified);
        EXPECT_NE(At(id).watch_begin, 0u);
    }

    // Host writes wait in the queue until the next prepare or submission.
    const ImageId later = InsertWatched(Info(0x40000));
    // Starts 16 bytes into the image, so the write touches its bytes and marks it modified, not
    // just in need of a hash check.
    cache->QueueHostWrite(kBase + 0x40010, 64);
    EXPECT_FALSE(At(later).flags & VideoCore::CpuModified);
    cache->OnSubmit();
    EXPECT_TRUE(At(later).flags & VideoCore::CpuModified);
    EXPECT_EQ(At(later).watch_begin, 0u);

    // Unmapping releases every image of the range; slots wait for the deletions.
    const uint64_t before = cache->MemoryInUse();
    // The range [0x30000, 0x50000) holds both aliases and the later image. The plain and the
    // GPU-written image lie below it and stay registered.
    cache->UnmapMemory(kBase + 0x30000, 0x20000);
    EXPECT_LT(cache->MemoryInUse(), before);
    EXPECT_FALSE(cache->AliasAt(kBase + 0x30000));
    EXPECT_EQ(cache->ImagesInRange(kBase + 0x30000, 0x20000).size(), 0u);
    EXPECT_TRUE(cache->IsLive(later));
    cache->RunDeferred();
    EXPECT_FALSE(cache->IsLive(later));
    EXPECT_TRUE(cache->IsLive(plain));
}

// The start ~0 - 16 plus 64 overflows 64 bits and would end at 47 if it were not cut. Such a
// range, or one starting at the address limit, must match no image.
TEST_F(TextureCacheRegistryTest, RangesPastTheAddressSpaceAreCut) {
    const ImageId id = InsertWatched(Info(0x10000));
    // Nothing wraps around to the image: writes and walks past the end find nothing.
    cache->InvalidateMemory(~0ull - 16, 64);
    cache->InvalidateMemory(TextureCache::kAddressLimit, ~0ull);
    cache->InvalidateMemoryFromGPU(~0ull - 16, 64);
    EXPECT_EQ(At(id).flags & VideoCore::Image::kDirtyBits, 0u);
    EXPECT_TRUE(cache->ImagesInRange(~0ull - 16, 64).empty());
    // A range from 0 to the end of the address space holds it.
    EXPECT_EQ(cache->ImagesInRange(0, ~0ull).size(), 1u);
    // The full range must still reach the image after cutting, so the unmap releases it.
    cache->UnmapMemory(0, ~0ull);
    EXPECT_FALSE(At(id).flags & VideoCore::Registered);
}

// Releasing an image removes it from the registry at once, but its id becomes free only with the
// deferred deletion. Reused ids compare equal to the old ones, so holding an id past that point
// may name a different image.
TEST_F(TextureCacheRegistryTest, FreedSlotsWaitForTheDeferredDeletion) {
    const ImageId first = Insert(Info(0x10000));
    {
        TextureCache::CacheLock lock(*cache);
        cache->ReleaseImage(first);
    }
    const ImageId second = Insert(Info(0x10000));
    EXPECT_NE(second, first) << "an id is not reused while GPU work may use it";
    cache->RunDeferred();
    EXPECT_FALSE(cache->IsLive(first));
    // A different address gets the same id, which shows that the id follows the freed slot and not
    // the image's place in guest memory.
    EXPECT_EQ(Insert(Info(0x20000)), first);
}

TEST_F(TextureCacheRegistryTest, TouchesPromoteOncePerTick) {
    const ImageId a = Insert(Info(0x10000));
    const ImageId b = Insert(Info(0x20000));
    // Each submission advances the cache's tick by one, so the touch below records tick 2. The
    // untouched image keeps tick 0 from its insertion.
    for (int i = 0; i < 2; ++i) {
        cache->OnSubmit();
    }
    cache->TouchImage(a);
    EXPECT_EQ(At(a).last_touch_tick, 2u);
    cache->TouchImage(a);
    EXPECT_EQ(At(b).last_touch_tick, 0u);
}

// Memory figures in MiB for the eviction scenarios.
struct Scenario {
    const char* name;
    uint64_t usage_mib;   // the device's reported usage
    uint64_t budget_mib;  // the device's budget (the override is unset in tests)
    uint64_t idle_ticks;  // submissions since the images were last used
    uint32_t images;      // candidates, oldest first
    uint32_t flags;       // of every candidate
    AmdGpu::TileMode tile_mode;
    // Expected evictions from the single submission made once the reported usage is raised.
    uint32_t evicted;
    int downloads;
};

// GoogleTest finds this by argument lookup and prints the scenario's name in failure messages in
// place of raw bytes.
void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

class EvictionTest : public TextureCacheRegistryTest,
                     public testing::WithParamInterface<Scenario> {};

// Lets the images age with usage at zero, then raises usage for exactly one submission and counts
// what that one pass removed. Because evictions are judged by age alone until then, idle_ticks is
// exact: 15 ticks must keep everything where 16 do not.
TEST_P(EvictionTest, EvictsTheOldestWithinThePassBudget) {
    const Scenario& s = GetParam();
    // Far from tick 0, so that "idle for n ticks" is not cut off at zero.
    for (int t = 0; t < 200; ++t) {
        cache->OnSubmit();
    }
    std::vector<ImageId> ids;
    for (uint32_t i = 0; i < s.images; ++i) {
        // Tiny images, so evicting some hardly lowers the usage and the pass keeps its full budget
        // for the whole run.
        ImageInfo info = Info(uint64_t{i} * 0x10000, 4, 4);
        info.tile_mode = s.tile_mode;
        ids.push_back(Insert(info));
        At(ids.back()).flags |= s.flags;
        // The GPU's copy is then the only current one and has no stale guest bytes to wait for, so
        // it must be written back before eviction.
        if (s.flags & VideoCore::GpuModified) {
            At(ids.back()).flags &= ~VideoCore::Image::kDirtyBits;
        }
    }
    // Images stay unused while ticks pass below the collect threshold.
    cache->memory = {true, true, 0, s.budget_mib * kMiB};
    for (uint64_t t = 0; t < s.idle_ticks; ++t) {
        cache->OnSubmit();
    }
    ASSERT_EQ(cache->LiveImageCount(), s.images);
    cache->memory.usage = s.usage_mib * kMiB;
    testing::internal::CaptureStdout();
    cache->OnSubmit();
    testing::internal::GetCapturedStdout();
    uint32_t evicted = 0;
    // Counted before RunDeferred, while the slots of evicted images can still be read.
    for (const ImageId id : ids) {
        evicted += !(At(id).flags & VideoCore::Registered);
    }
    EXPECT_EQ(evicted, s.evicted);
    EXPECT_EQ(cache->downloads, s.downloads);
    cache->RunDeferred();
    EXPECT_EQ(cache->LiveImageCount(), s.images - s.evicted);
}

constexpr uint32_t kGpuOnly = VideoCore::GpuModified;
constexpr auto kLinear = AmdGpu::TileMode::DisplayLinearAligned;
constexpr auto kTiled = AmdGpu::TileMode::Thin1DThin;

// Budget 1000 MiB: collect from 700, pressure from 850, critical from 950 MiB (MiB-rounded).
INSTANTIATE_TEST_SUITE_P(
    Scenarios, EvictionTest,
    testing::Values(
        Scenario{"below the trigger nothing goes", 600, 1000, 200, 30, 0, kLinear, 0, 0},
        Scenario{"collect: 10 of those idle 16 ticks", 800, 1000, 16, 30, 0, kLinear, 10, 0},
        Scenario{"collect: none idle long enough", 800, 1000, 15, 30, 0, kLinear, 0, 0},
        Scenario{"pressure: 20 of those idle 80 ticks", 900, 1000, 80, 30, 0, kLinear, 20, 0},
        Scenario{"pressure: idle 79 ticks stay", 900, 1000, 79, 30, 0, kLinear, 0, 0},
        Scenario{"critical: then 40 idle 160 ticks", 990, 1000, 160, 70, 0, kLinear, 60, 0},
        Scenario{"no pressure keeps GPU-written images", 800, 1000, 16, 5, kGpuOnly, kLinear, 0,
                 0},
        Scenario{"pressure writes linear GPU images back", 900, 1000, 80, 5, kGpuOnly, kLinear,
                 5, 5},
        Scenario{"tiled GPU images are never written back", 900, 1000, 80, 5, kGpuOnly, kTiled,
                 0, 0}),
    [](const testing::TestParamInfo<Scenario>& param) {
        // Test names may hold only letters, digits and underscores, so "collect: 10" becomes
        // "collect__10". Names must stay unique after this, so two scenarios cannot differ in
        // punctuation alone.
        std::string name = param.param.name;
        for (char& ch : name) {
            // The cast matters because isalnum is undefined for negative values, which a plain
            // char may hold.
            if (!std::isalnum(static_cast<unsigned char>(ch))) {
                ch = '_';
            }
        }
        return name;
    });

// One large old image and 45 small newer ones. Evicting the large one first drops the estimated
// usage from 960 to 760 MiB, and the pass must then cut what remains of its budget instead of
// finishing it.
TEST_F(TextureCacheRegistryTest, PassBudgetsShrinkOnceUsageFalls) {
    // Budget 1000 MiB: pressure from 850, critical from 950 MiB.
    cache->memory = {true, true, 0, 1000 * kMiB};
    for (int t = 0; t < 200; ++t) {
        cache->OnSubmit();
    }
    ImageInfo big = Info(0x2000000, 4, 4);
    big.guest_size = 200 * kMiB;
    const ImageId large = Insert(big);
    // Makes the large image 160 ticks older than the small ones, so it is the first to be evicted.
    // The second wait below brings the small ones to 160 idle ticks, enough for the aggressive
    // pass too.
    for (int t = 0; t < 160; ++t) {
        cache->OnSubmit();
    }
    std::vector<ImageId> ids;
    for (uint32_t i = 0; i < 45; ++i) {
        // The small images take 0x2D0000 bytes from offset 0, well below the large image at
        // 0x2000000, so their ranges never overlap.
        ImageInfo info = Info(uint64_t{i} * 0x10000, 4, 4);
        info.guest_size = 0x10000;
        ids.push_back(Insert(info));
    }
    for (int t = 0; t < 160; ++t) {
        cache->OnSubmit();
    }
    const auto registered = [&] {
        uint32_t n = 0;
        for (const ImageId id : ids) {
            n += (At(id).flags & VideoCore::Registered) != 0;
        }
        return n;
    };
    ASSERT_EQ(registered(), 45u);
    // Above the critical 950 MiB, so only the fall in usage during the first pass keeps the
    // aggressive pass from running.
    cache->memory.usage = 960 * kMiB;
    testing::internal::CaptureStdout();
    cache->OnSubmit();
    testing::internal::GetCapturedStdout();
    // Pressured pass of 20: the oldest (large) image takes usage below both thresholds, the
    // remaining 19 halve to 9; no aggressive pass follows.
    EXPECT_FALSE(At(large).flags & VideoCore::Registered);
    EXPECT_EQ(registered(), 45u - 9u);
    // The allocation path's aggressive pass of 40 over images idle 160 ticks: its first
    // eviction leaves usage below critical, so the remaining 39 become 9.
    TextureCache::CacheLock lock(*cache);
    cache->CollectForAllocation();
    // The aggressive pass removes one image at full budget and nine more after the cut, ten in
    // all, leaving 26 of 45.
    EXPECT_EQ(registered(), 45u - 9u - 10u);
}

TEST_F(TextureCacheRegistryTest, AnAllocationOutOfMemoryCollectsOnceAndRetries) {
    for (int t = 0; t < 200; ++t) {
        cache->OnSubmit();
    }
    std::vector<ImageId> old;
    for (uint32_t i = 0; i < 5; ++i) {
        old.push_back(Insert(Info(uint64_t{i} * 0x10000)));
    }
    // More than the 160 idle ticks the aggressive pass asks for. The image inserted next has no
    // idle time and must survive.
    for (int t = 0; t < 170; ++t) {
        cache->OnSubmit();
    }
    const ImageId recent = Insert(Info(0x100000));
    // Set right before the insertion under test, since it makes just the next allocation fail. The
    // retry succeeds although no deferred deletion has run, so the evicted memory itself is not
    // yet returned.
    VideoCore::FailImageAllocationsForTest(1);
    const ImageId fresh = Insert(Info(0x200000));
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(At(fresh).HasBacking());
    for (const ImageId id : old) {
        EXPECT_FALSE(At(id).flags & VideoCore::Registered) << "idle 160 ticks: evicted";
    }
    EXPECT_TRUE(At(recent).flags & VideoCore::Registered);
    EXPECT_EQ(cache->deferred.size(), old.size()) << "their memory goes with the deletions";
}

// The default status reports 100 MiB of 1000, far below the trigger. Twenty submissions must
// therefore finish while another thread keeps the lock.
TEST_F(TextureCacheRegistryTest, BelowTheTriggerASubmissionTakesNoLock) {
    const ImageId id = InsertWatched(Info(0x10000));
    // Another thread holds the cache's lock while this one submits.
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    std::thread holder([&] {
        TextureCache::CacheLock lock(*cache);
        held.set_value();
        released.wait();
    });
    // Waits until the lock is really held. Otherwise the submissions could finish before the
    // holder took it, proving nothing.
    held.get_future().wait();
    // Runs on its own thread so that a blocked submission shows up as a timeout here and not as a
    // hang.
    auto submitted = std::async(std::launch::async, [&] {
        for (int t = 0; t < 20; ++t) {
            cache->OnSubmit();
        }
    });
    const bool finished =
        submitted.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before the joins whether or not the wait timed out, since a blocked submission
    // needs the lock in order to end.
    release.set_value();
    holder.join();
    submitted.wait();
    EXPECT_TRUE(finished) << "a submission below the trigger waited for the cache's lock";
    EXPECT_TRUE(At(id).flags & VideoCore::Registered);
    EXPECT_EQ(cache->CacheTick(), 20u);
}

// Runs the cache's own write-back from the image to guest memory. Each image is cleared to its own
// value, so bytes that end up at the wrong address or come from the wrong image are noticed.
TEST_F(TextureCacheRegistryTest, UnderPressureWrittenBackImagesReachGuestMemoryAndAreEvicted) {
    cache->own_downloads = true;
    for (int t = 0; t < 200; ++t) {
        cache->OnSubmit();
    }
    std::vector<ImageId> ids;
    for (uint32_t i = 0; i < 3; ++i) {
        ids.push_back(Insert(Info(uint64_t{i} * 0x10000)));
        // Dropping the stale bits leaves the GPU's content as the current one, so the cleared
        // colour is what has to be written back.
        At(ids.back()).flags = VideoCore::Registered | VideoCore::GpuModified;
        // An 8-bit normalized channel stores value * 255, so image 0 holds bytes of 1, image 1 of
        // 2 and image 2 of 3. None is zero, the initial guest fill.
        const float shade = static_cast<float>(i + 1) / 255.0f;
        runtime->ClearImage(&At(ids.back()), {0, 0, 1, 1},
                            vk::ClearValue{vk::ClearColorValue{std::array{shade, shade, shade, shade}}});
    }
    for (int t = 0; t < 80; ++t) {
        cache->OnSubmit();
    }
    cache->memory.usage = 900 * kMiB;
    // Static because the sink is a lambda without captures and can reach only such a variable. It
    // is cleared first, as it would keep lines from an earlier run in the same process.
    static std::vector<std::string> lines;
    lines.clear();
    GpuLogSetFilterForTesting(nullptr, "Render.Vulkan:warning");
    GpuLogSetSinkForTesting([](std::string_view, GpuLogLevel, const char*, std::string_view text) {
        lines.emplace_back(text);
    });
    testing::internal::CaptureStdout();
    cache->OnSubmit();
    cache->OnSubmit();
    testing::internal::GetCapturedStdout();
    GpuLogSetSinkForTesting(nullptr);
    // The message is built only on failure, so front() is never called on an empty list.
    EXPECT_TRUE(lines.empty()) << lines.front();
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(At(ids[i]).flags & VideoCore::Registered) << i;
        const uint64_t at = uint64_t{i} * 0x10000;
        const std::vector<uint8_t> expected(16 * 16 * 4, static_cast<uint8_t>(i + 1));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), cache->guest.begin() + at)) << i;
    }
}

TEST_F(TextureCacheRegistryTest, ThresholdsComeFromTheBudgetOverride) {
    // Read once per process: the test runs in a fresh one.
    RunInFreshProcess([&] {
        // Set before the process's first submission, so that it is in place when the value is
        // read.
        setenv("DUSKREND_GC_BUDGET_MB", "1000", 1);
        cache->memory = {true, false, 0, 4000 * kMiB};
        cache->OnSubmit();
        // The override wins over the 4000 MiB the device reports: 70, 85 and 95 percent of 1000
        // MiB are 700, 850 and 950 MiB, given here in bytes.
        EXPECT_EQ(cache->Thresholds(),
                  (VideoCore::MemoryThresholds{734003200, 891289600, 996147200}));
        unsetenv("DUSKREND_GC_BUDGET_MB");
    });
}

// With a limit of 4000, collection starts at 3000 samplers and removes 10 that were idle for 16
// ticks. At 3500 it removes 20, but they must be idle for 80. At 3750 an aggressive pass adds 40
// if they are idle for 160, giving 60; after 100 ticks only the first 20 go.
TEST_F(TextureCacheRegistryTest, SamplersAreCollectedNearTheDriverLimit) {
    struct Case {
        uint64_t count;
        uint64_t idle_ticks;
        uint64_t removed;
    } const cases[] = {
        {2999, 200, 0},  {3000, 16, 10}, {3000, 15, 0},  {3500, 80, 20},
        {3500, 79, 0},   {3750, 160, 60}, {3750, 100, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " samplers idle " << c.idle_ticks);
        // Starts every case with no samplers and a fresh tick. The new cache is built before the
        // old one is destroyed, so for a moment both use the same page manager.
        cache = std::make_unique<RecordingCache>(*instance, *scheduler, *runtime, *stream,
                                                 pages->manager);
        // Below the pressure count while the ticks pass.
        cache->SetSamplerLimits(1u << 30);
        for (int t = 0; t < 200; ++t) {
            cache->OnSubmit();
        }
        // Keys are added in ascending order, so key 0 is the oldest and the first to be dropped.
        for (uint64_t key = 0; key < c.count; ++key) {
            cache->AddSampler(key, nullptr);
        }
        for (uint64_t t = 0; t < c.idle_ticks; ++t) {
            cache->OnSubmit();
        }
        // Lowered only after the idle ticks, so that exactly one submission collects.
        cache->SetSamplerLimits(4000);
        const uint64_t epoch = cache->SamplerEpoch();
        cache->OnSubmit();
        EXPECT_EQ(c.count - cache->SamplerCount(), c.removed);
        EXPECT_FALSE(c.removed && cache->HasSampler(0)) << "the oldest goes first";
        EXPECT_EQ(cache->SamplerEpoch() != epoch, c.removed != 0)
            << "handles remembered elsewhere are stale exactly when one was dropped";
    }
}

// Touching a group of samplers must move them behind the untouched ones, so the ten removals fall
// on keys 10 to 19 while 0 to 9 stay. The list also holds 123456, a key that was never added,
// which has to be passed over.
TEST_F(TextureCacheRegistryTest, SamplersTouchedTogetherOutliveCollection) {
    cache->SetSamplerLimits(1u << 30);
    for (int t = 0; t < 200; ++t) {
        cache->OnSubmit();
    }
    for (uint64_t key = 0; key < 3000; ++key) {
        cache->AddSampler(key, nullptr);
    }
    // Exactly the idle time collection asks for, so the untouched samplers qualify at the next
    // submission.
    for (int t = 0; t < 16; ++t) {
        cache->OnSubmit();
    }
    // The ten oldest would go; touched now, the next ten go instead.
    const std::vector<uint64_t> touched{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 123456};
    cache->TouchSamplers(touched);
    cache->SetSamplerLimits(4000);
    cache->OnSubmit();
    for (uint64_t key = 0; key < 20; ++key) {
        EXPECT_EQ(cache->HasSampler(key), key < 10) << key;
    }
    // Replacing a held sampler also makes remembered handles stale.
    const uint64_t epoch = cache->SamplerEpoch();
    // Key 0 was touched and is still held, so this is a replacement and not a first insertion.
    cache->AddSampler(0, nullptr);
    EXPECT_NE(cache->SamplerEpoch(), epoch);
}

} // namespace

namespace {

// Touches from two threads, CPU writes from a third, and submissions (with collection and the
// deferred deletions) on this one: every entry point takes the cache's lock, so the registry
// stays consistent (and ThreadSanitizer builds see no race).
TEST_F(TextureCacheRegistryTest, TouchesInvalidationsAndCollectionFromSeveralThreads) {
    constexpr uint32_t kImages = 64;
    std::vector<ImageId> ids;
    for (uint32_t i = 0; i < kImages; ++i) {
        // Image starts are 0x8000 apart. Nothing is inserted once the threads run, so an evicted
        // id cannot come to name another image while they still use it.
        ids.push_back(InsertWatched(Info(uint64_t{i} * 0x8000, 8, 8)));
    }
    // Collection evicts images idle 16 ticks once usage passes 700 MiB.
    cache->memory.usage = 800 * kMiB;
    std::atomic<bool> done{false};
    auto toucher = [&](uint32_t seed) {
        uint32_t state = seed;
        while (!done.load()) {
            // A simple generator whose unsigned overflow wraps by definition. The index below uses
            // shifted bits because the lowest bits of such a sequence repeat after few steps.
            state = state * 1664525u + 1013904223u;
            cache->TouchImage(ids[(state >> 8) % kImages]);
            // ImagesInRange is called under the lock, which ends with each round so that the other
            // threads get their turn.
            TextureCache::CacheLock lock(*cache);
            (void)cache->ImagesInRange(kBase + ((state >> 4) % (kImages * 0x8000)), 0x9000);
        }
    };
    std::thread a(toucher, 1), b(toucher, 2);
    std::thread writer([&] {
        uint32_t state = 3;
        while (!done.load()) {
            state = state * 1664525u + 1013904223u;
            cache->InvalidateMemory(kBase + (state >> 4) % (kImages * 0x8000), 64);
        }
    });
    for (int t = 0; t < 64; ++t) {
        cache->OnSubmit();
        // Frees evicted slots while the other threads keep running, so touches can meet ids that
        // are already gone.
        cache->RunDeferred();
    }
    // Must come before the joins, since the loops end only on this flag.
    done.store(true);
    a.join();
    b.join();
    writer.join();
    // Every image is either registered and findable or gone with its slot.
    for (const ImageId id : ids) {
        // Checked before At, because an evicted image's slot has been freed. The last round ended
        // with RunDeferred, so an image still live now cannot be one that was released and is
        // awaiting deletion.
        if (!cache->IsLive(id)) {
            continue;
        }
        EXPECT_TRUE(At(id).flags & VideoCore::Registered);
        const auto found = cache->ImagesInRange(At(id).info.guest_address, 1);
        EXPECT_NE(std::find(found.begin(), found.end(), id), found.end());
    }
}

} // namespace
