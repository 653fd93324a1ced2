// Image lookup on lavapipe images with a cache that records its copies, uploads,
// write-backs and deletions instead of running them: lookup slots, exact
// matches, overlap resolution, replacement, aliases, and the binding lookups.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tests/support/gpu_log_capture.h"
#include "tests/video_core/page_manager_fixture.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/amdgpu/color_buffer.h"
#include "video_core/amdgpu/resource.h"
#include "video_core/renderer_vulkan/device/runtime_settings_bridge.h"
#include "video_core/texture_cache/texture_cache.h"

namespace lookup_test {

using VideoCore::ImageBindKind;
using VideoCore::ImageId;
using VideoCore::ImageInfo;
using VideoCore::ImageRequest;
using VideoCore::TextureCache;

// Sizes and offsets below are counted in whole MiB, so the images of different rows lie far apart
// and cannot overlap by accident.
constexpr uint64_t kMiB = 1024 * 1024;
// 4 GiB, or 0x100000000: guest addresses here do not fit in 32 bits, so an address cut to 32 bits
// would miss its image. Offsets given to the helpers are added to this.
constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kRange = 64 * kMiB;

// One CopyImageContent call, kept as plain values rather than references, so that a test can still
// read it after the lookup has released the source image.
struct CopyRecord {
    int kind;
    uint64_t src_address;
    uint32_t src_width;
    uint64_t dst_address;
    uint32_t dst_width;
    uint32_t mip;
    uint32_t layer;
};

// Replaces the hooks through which the cache touches the device, guest memory and time. Lookup,
// registration and overlap rules stay those of TextureCache; the hooks only record what was asked
// and give answers the test sets. The vectors grow through a whole test, so a test clears them, or
// compares with an earlier size, before the step it checks.
class LookupCache : public TextureCache {
public:
    using TextureCache::TextureCache;

    std::vector<CopyRecord> copies;
    std::vector<uint64_t> uploads; // guest addresses
    std::vector<uint64_t> write_backs;
    // Operations put off by the cache pile up here and no test runs them, so what a release leaves
    // for later does not happen while the test still looks at the image.
    std::vector<Common::UniqueFunction<void>> deferred;
    // What WriteBackImage answers. Set to false, it plays a GPU-written image whose texels cannot
    // be brought back to guest memory.
    bool write_back_ok = true;
    // The current time as the cache sees it, moved only by the tests. It starts at 1000 so that an
    // image with a last use at tick 0 is already far older than the 33 ticks an overlap asks for.
    uint64_t tick = 1000;

protected:
    // Clearing the dirty bits is the part of an upload the cache relies on: with them left set,
    // the image would still count as stale and a second preparation would upload it again.
    void UploadImageBytes(VideoCore::Image& image, std::span<vk::BufferImageCopy>) override {
        uploads.push_back(image.info.guest_address);
        image.flags &= ~VideoCore::Image::kDirtyBits;
    }
    // A fixed answer, so that no result depends on how much memory the host's device has or has in
    // use.
    VideoCore::DeviceMemoryStatus QueryDeviceMemory() const override {
        return {true, true, 1 * kMiB, 1000 * kMiB};
    }
    void DeferOperation(Common::UniqueFunction<void> operation) override {
        deferred.push_back(std::move(operation));
    }
    // The call is recorded before the answer is given, so a write-back that fails still counts as
    // one attempt.
    bool WriteBackImage(ImageId id) override {
        write_backs.push_back(ImageAt(id).info.guest_address);
        return write_back_ok;
    }
    // No guest bytes are read, and no range ever seems changed, since two hashes of it are equal
    // whatever happened in between.
    uint64_t HashGuestMemory(uint64_t, uint64_t) const override { return 0; }
    // Nothing is copied on the device. The width is kept beside the address because images at the
    // same address can often be told apart only by their size.
    void CopyImageContent(ImageCopyKind kind, VideoCore::Image& src, VideoCore::Image& dst,
                          uint32_t mip, uint32_t layer, const vk::Extent3D&) override {
        copies.push_back({static_cast<int>(kind), src.info.guest_address, src.info.width,
                          dst.info.guest_address, dst.info.width, mip, layer});
    }
    uint64_t GpuTick() const override { return tick; }
    // Counts the bytes mapped without a gap from the address on, which is less than the size when
    // the range runs past mapped_end or into the hole. The tests steer refusals through this
    // answer.
    uint64_t MappedBytes(uint64_t address, uint64_t size) const override {
        const uint64_t mapped = VulkanTest::MappedBytesIn(kBase, mapped_end, address, size);
        // A hole ends the run of mapped bytes.
        if (address < hole_end && address + mapped > hole_begin) {
            // An address inside the hole has nothing mapped. One before it has the bytes up to the
            // hole: 512 bytes ahead of it, a request for 1024 gets 512.
            return address >= hole_begin ? 0 : hole_begin - address;
        }
        return mapped;
    }

public:
    // Tests lower this to leave memory unmapped and raise it to play a mapping. The cache learns
    // of the change only through MapMemory, so the two go together.
    uint64_t mapped_end = kBase + kRange;
    uint64_t hole_begin = 0;
    uint64_t hole_end = 0;
};

// These must equal the values of the cache's ImageCopyKind, because CopyImageContent stores the
// kind as a plain integer and the tests compare it with these.
constexpr int kWhole = 0;
constexpr int kMip = 1;
constexpr int kColorAndDepth = 2;
constexpr int kAlias = 3;

// Keeps the messages of exactly the warning level, in the order they were logged. Errors caught by
// the same capture are left out and do not disturb a count of warnings.
std::vector<std::string> WarningsOf(const std::vector<TestSupport::GpuLogLine>& lines) {
    std::vector<std::string> warnings;
    for (const TestSupport::GpuLogLine& line : lines) {
        if (line.level == GpuLogLevel::Warning) {
            warnings.push_back(line.message);
        }
    }
    return warnings;
}

// Gives each test an empty cache over 64 MiB of tracked guest addresses. Tests either go through
// FindImage, as a binding would, or place images with Insert and set their flags, ticks and bind
// state by hand to reach the one rule under test.
class TextureCacheLookupTest : public VulkanTest::RuntimeTest {
protected:
    void SetUpOnLavapipe() override {
        // The base goes first: the objects built below are handed the instance, scheduler and
        // runtime that come from it.
        RuntimeTest::SetUpOnLavapipe();
        // The page manager must exist before the cache, which is given a reference to it, and it
        // tracks the same range that MappedBytes reports as mapped by default.
        pages = std::make_unique<page_manager_test::Fixture>(
            VideoCore::TrackedRange{kBase, kRange});
        stream = std::make_unique<VideoCore::StreamBuffer>(*instance, *scheduler,
                                                           VideoCore::MemoryUsage::Stream, 1 << 20);
        cache = std::make_unique<LookupCache>(*instance, *scheduler, *runtime, *stream,
                                              pages->manager);
    }
    void TearDownOnLavapipe() override {
        // The mask is a global setting, not part of the cache. Left set by a test that switches
        // something off, it would change the lookups of the tests after it.
        set_gpu_disabled_optimizations_mask(0);
        // Waits for submitted work before the images and buffers it may use are destroyed.
        scheduler->Finish();
        // The cache holds references to the stream buffer and the page manager, so it has to go
        // before them.
        cache.reset();
        stream.reset();
        pages.reset();
        RuntimeTest::TearDownOnLavapipe();
    }

    // Describes an image of depth 1 at an offset from kBase. The defaults make 16x16 texels of 4
    // bytes, 1024 bytes in all, which is the size the offsets in the tests are worked out from.
    static ImageInfo Info(uint64_t offset, vk::Format format = vk::Format::eR8G8B8A8Unorm,
                          uint32_t width = 16, uint32_t height = 16, uint32_t layers = 1,
                          uint32_t levels = 1,
                          AmdGpu::ImageType type = AmdGpu::ImageType::Color2D) {
        ImageInfo info = VulkanTest::MakeImageInfo(format, type, width, height, 1, layers, levels);
        info.guest_address = kBase + offset;
        return info;
    }
    // The view takes the image's own format, so a test has to set it only when the view itself
    // matters. The view's range keeps its default for the lookup to fill.
    static ImageRequest Request(const ImageInfo& info, ImageBindKind kind = ImageBindKind::Texture,
                                uint8_t partial = 0) {
        ImageRequest request;
        request.info = info;
        request.kind = kind;
        request.allow_partial_view = partial;
        request.view.format = info.pixel_format;
        return request;
    }
    // The request is dropped after the lookup. Tests that check what the lookup wrote into it,
    // such as the view range or a refused description, build their own with Request.
    ImageId Find(const ImageInfo& info, ImageBindKind kind = ImageBindKind::Texture,
                 uint8_t partial = 0) {
        ImageRequest request = Request(info, kind, partial);
        return cache->FindImage(request);
    }
    // Registers an image without looking for one first, so it can put a second image at an address
    // where FindImage would have reused or replaced the one already there. The lock is held just
    // for the call.
    ImageId Insert(const ImageInfo& info) {
        TextureCache::CacheLock lock(*cache);
        return cache->InsertImage(info);
    }
    VideoCore::Image& At(ImageId id) { return cache->ImageAt(id); }
    // Liveness is asked first, so that the flags of an id the cache has already dropped are not
    // read.
    bool Registered(ImageId id) {
        return cache->IsLive(id) && (At(id).flags & VideoCore::Registered);
    }
    // GPU-written content that guest memory lacks, last used long ago.
    void MakeGpuWritten(ImageId id, uint64_t last_gpu_tick = 0) {
        At(id).flags = (At(id).flags & ~VideoCore::Image::kDirtyBits) | VideoCore::GpuModified;
        At(id).last_gpu_tick = last_gpu_tick;
    }

    // Declared in the order they depend on each other, so that even plain destruction, which runs
    // backwards, takes the cache first.
    std::unique_ptr<page_manager_test::Fixture> pages;
    std::unique_ptr<VideoCore::StreamBuffer> stream;
    std::unique_ptr<LookupCache> cache;
};

// Tells a remembered answer from a real search by the LookupWalks counter. A request for a whole
// image and one for a slice inside an array are repeated under different conditions, and both the
// image and the view range have to come out the same either way.
TEST_F(TextureCacheLookupTest, LookupSlotsAnswerRepeatsAndWalkWhenStale) {
    // An array with mips at the base, and a whole image elsewhere.
    const ImageInfo array = Info(0, vk::Format::eR8G8B8A8Unorm, 64, 64, 4, 3);
    const ImageId array_id = Find(array);
    const ImageInfo whole = Info(4 * kMiB);
    const ImageId whole_id = Find(whole);

    ImageInfo slice = Info(0, vk::Format::eR8G8B8A8Unorm, 16, 16);
    // A 16x16 image on its own may have another pitch than the 16x16 level of a larger one.
    // Without the level's pitch the slice would not describe the same bytes.
    slice.pitch = array.mips[2].pitch;
    slice.UpdateSize();
    // The size of a level covers its 4 layers, so one slice is a quarter of it. The size of the
    // slice's own mip 0 has to follow, or the description would contradict itself.
    slice.guest_size = array.mips[2].size / array.layers;
    slice.mips[0].size = slice.guest_size;
    // Start of the array, plus the offset of mip 2, plus three slices to reach layer 3.
    slice.guest_address = array.guest_address + array.mips[2].offset + 3 * slice.guest_size;
    ImageRequest slice_request = Request(slice);
    // This first lookup has to search, and leaves the answer that the steps below ask for again.
    ASSERT_EQ(cache->FindImage(slice_request), array_id);
    EXPECT_EQ(slice_request.view.range.base_level, 2u);
    EXPECT_EQ(slice_request.view.range.base_layer, 3u);

    // The steps run in this order and build on each other. A new registration makes the remembered
    // answer for the slice stale but not the one for the whole image; bit 7 of the mask turns the
    // slots off, so even the whole image is searched for again.
    struct Step {
        const char* name;
        bool register_other;
        bool whole_request; // else the slice
        uint64_t mask;
        bool walks;
    } const steps[] = {
        {"identical whole request", false, true, 0, false},
        {"identical slice request", false, false, 0, false},
        {"whole request after a registration", true, true, 0, false},
        {"slice request after a registration", true, false, 0, true},
        {"lookup slots switched off", false, true, 1ull << 7, true},
    };
    // The additional images start at 8 MiB, clear of the array at 0 and the whole image at 4 MiB.
    // They change what is registered without being candidates for either request.
    uint64_t other = 8 * kMiB;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.register_other) {
            Insert(Info(other));
            other += kMiB;
        }
        set_gpu_disabled_optimizations_mask(step.mask);
        // The lookups so far have walked too, so only the difference over this one lookup counts.
        const uint64_t walks = cache->LookupWalks();
        // A fresh request each time: its view range can only have been set by this lookup, not
        // carried over from an earlier step.
        ImageRequest request = Request(step.whole_request ? whole : slice);
        EXPECT_EQ(cache->FindImage(request), step.whole_request ? whole_id : array_id);
        EXPECT_EQ(cache->LookupWalks() - walks, step.walks ? 1u : 0u);
        if (!step.whole_request) {
            EXPECT_EQ(request.view.range.base_level, 2u) << "a hit still sets the view";
            EXPECT_EQ(request.view.range.base_layer, 3u);
        }
    }

    // Found at mip 0, layer 0: the caller's range stays as it was.
    ImageRequest top = Request(Info(0, vk::Format::eR8G8B8A8Unorm, 64, 64));
    // The array's pitch again, so that the request describes the first layer of its mip 0.
    top.info.pitch = array.pitch;
    // Values outside the array's 3 levels and 4 layers, which no lookup in it could produce.
    // Finding them unchanged shows the range was not written.
    top.view.range = {5, 6, 1, 1};
    EXPECT_EQ(cache->FindImage(top), array_id);
    EXPECT_EQ(top.view.range, (VideoCore::SubresourceRange{5, 6, 1, 1}));
}

TEST_F(TextureCacheLookupTest, OfTwoExactMatchesTheLastMetWins) {
    // Two registrations with the same description need Insert; FindImage would have answered the
    // second with the first.
    Insert(Info(0));
    const ImageId second = Insert(Info(0));
    EXPECT_EQ(Find(Info(0)), second);
}

// Three descriptions that cannot name an image: address 0, an undefined format, and an address of
// 2^45. Each has to give a usable image all the same, so that a binding has something to point to.
TEST_F(TextureCacheLookupTest, UnusableRequestsGetTheNullImage) {
    ImageInfo zero = Info(0);
    zero.guest_address = 0;
    ImageInfo refused = Info(0);
    refused.pixel_format = vk::Format::eUndefined;
    // A base descriptor words reach but the registry does not (one error line).
    ImageInfo beyond = Info(0);
    beyond.guest_address = 1ull << 45;
    for (const ImageInfo& info : {zero, refused, beyond}) {
        const ImageId id = Find(info);
        // The null image has a backing but is not registered, so no lookup by address can return
        // it.
        EXPECT_EQ(id, cache->NullImage());
        EXPECT_TRUE(At(id).HasBacking());
        EXPECT_FALSE(At(id).flags & VideoCore::Registered);
    }
    EXPECT_EQ(cache->LookupWalks(), 0u)
        << "none looked: nothing is mapped past the address space either";
    EXPECT_EQ(cache->LiveImageCount(), 1u) << "the null image alone";
    // Binding it reads nothing from guest memory.
    ImageRequest request = Request(zero, ImageBindKind::Storage);
    const ImageId null_id = cache->FindImage(request);
    cache->FindTexture(null_id, request, nullptr, true);
    EXPECT_TRUE(cache->uploads.empty());
}

// A request marked as partial may take only the top rows of a taller image. Here 16x8 texels (512
// bytes) are asked for as integers where 16x32 texels (2048 bytes) are cached, with the same
// address and 4 bytes per texel.
TEST_F(TextureCacheLookupTest, PartialHeightTopSliceOfAnIntegerViewReusesTheTallerImage) {
    struct Case {
        const char* name;
        uint64_t mask;
        ImageBindKind kind;
        bool reused;
    } const cases[] = {
        {"on", 0, ImageBindKind::Texture, true},
        {"on for storage", 0, ImageBindKind::Storage, true},
        {"switched off", 1ull << 58, ImageBindKind::Texture, false},
        {"not for targets", 0, ImageBindKind::RenderTarget, false},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_gpu_disabled_optimizations_mask(c.mask);
        const ImageId tall = Find(Info(offset, vk::Format::eR8G8B8A8Unorm, 16, 32));
        const ImageId found =
            Find(Info(offset, vk::Format::eR8G8B8A8Uint, 16, 8), c.kind, /*partial=*/1);
        EXPECT_EQ(found == tall, c.reused);
        // Each row gets its own addresses, so the images a previous row left behind are not
        // candidates.
        offset += 2 * kMiB;
    }
}

// The setting is read once per process: the test runs in a fresh one.
TEST_F(TextureCacheLookupTest, PartialHeightViewsSwitchedOffBySetting) {
    RunInFreshProcess([&] {
        // Has to come before the first lookup, because a value read once is kept for the life of
        // the process.
        setenv("DUSKREND_PARTIAL_HEIGHT_VIEWS", "0", 1);
        const ImageId tall = Find(Info(0, vk::Format::eR8G8B8A8Unorm, 16, 32));
        const ImageId found = Find(Info(0, vk::Format::eR8G8B8A8Uint, 16, 8),
                                   ImageBindKind::Texture, /*partial=*/1);
        unsetenv("DUSKREND_PARTIAL_HEIGHT_VIEWS");
        EXPECT_NE(found, tall) << "the other rules decide: a new image";
        EXPECT_TRUE(Registered(tall)) << "used just now, so kept";
    });
}

// Only the first character decides: "0ff" switches the views off just as "0" does, while "no", an
// empty value and an unset variable leave them on.
TEST(TextureCachePartialHeightViews, OnUnlessTheSettingStartsWithZero) {
    struct Case {
        const char* value;
        bool on;
    } const cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"0", false},
                       {"0ff", false},  {"no", true}};
    for (const Case& c : cases) {
        EXPECT_EQ(VideoCore::PartialHeightViewsFromValue(c.value), c.on)
            << (c.value ? c.value : "(unset)");
    }
}

// The edge lies between 32 and 33 ticks, so both are tried. An image used more recently stays
// registered beside the new one, although their bytes overlap.
TEST_F(TextureCacheLookupTest, AnOverlappedImageIsFreedOnlyAfter33TicksWithoutUse) {
    struct Case {
        uint64_t age;
        bool freed;
    } const cases[] = {{0, false}, {32, false}, {33, true}, {500, true}};
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age);
        const ImageId old = Find(Info(offset));
        // Moved after the old image was looked up, so its last use is exactly this many ticks ago.
        // The clock is not set back between rows, which does no harm since each row looks up a new
        // image.
        cache->tick += c.age;
        // Above its start, not one of its sub-resources.
        const ImageId request = Find(Info(offset + 256, vk::Format::eR8G8B8A8Unorm, 8, 8));
        EXPECT_NE(request, old);
        EXPECT_EQ(!Registered(old), c.freed);
        offset += 2 * kMiB;
    }
}

// With the last argument true, an image counts only if the GPU wrote it and nothing has made it
// stale since. The GpuModified flag by itself is not enough: a CPU write or an outstanding hash
// check rules the image out.
TEST_F(TextureCacheLookupTest, FindImageFromRangeWithRequireGpuWritten) {
    struct Case {
        const char* name;
        uint32_t flags;
        bool any;
        bool gpu_written;
    } const cases[] = {
        {"clean, GPU-written", VideoCore::GpuModified, true, true},
        {"never GPU-written", 0, true, false},
        {"GPU-written then CPU-dirty", VideoCore::GpuModified | VideoCore::CpuModified, true,
         false},
        {"needs a hash check", VideoCore::GpuModified | VideoCore::NeedsHashCheck, true, false},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId id = Insert(Info(offset));
        // The flags set by the insertion are cleared first, so that each row has just its own. The
        // others, such as the registration, have to stay for the image to be found.
        At(id).flags = (At(id).flags & ~(VideoCore::Image::kDirtyBits | VideoCore::GpuModified)) |
                       c.flags;
        const uint64_t address = kBase + offset;
        // The result is a bare index with kNoImage for nothing found, hence the comparison with
        // id.index.
        EXPECT_EQ(cache->FindImageFromRange(address, 1024, false) == id.index, c.any);
        EXPECT_EQ(cache->FindImageFromRange(address, 1024, true) == id.index, c.gpu_written);
        // The address lies inside the image, 256 bytes past its start, and still finds nothing.
        EXPECT_EQ(cache->FindImageFromRange(address + 256, 1024, false), TextureCache::kNoImage)
            << "only images starting at the address";
        offset += kMiB;
    }
    // Two candidates: the one of the asked size, else none with a warning.
    const ImageId small = Insert(Info(16 * kMiB, vk::Format::eR8G8B8A8Unorm, 16, 16));
    const ImageId large = Insert(Info(16 * kMiB, vk::Format::eR8G8B8A8Unorm, 16, 64));
    EXPECT_EQ(cache->FindImageFromRange(kBase + 16 * kMiB, At(large).info.guest_size, false),
              large.index);
    EXPECT_EQ(cache->FindImageFromRange(kBase + 16 * kMiB, At(small).info.guest_size, false),
              small.index);
    TestSupport::GpuLogCapture capture("Render.Vulkan:warning");
    // 12345 is 0x3039, the size of neither image, and kBase plus 16 MiB is the 0x101000000 of the
    // message. With two candidates and no exact size, no guess is made.
    EXPECT_EQ(cache->FindImageFromRange(kBase + 16 * kMiB, 12345, false), TextureCache::kNoImage);
    const std::vector<std::string> warnings = WarningsOf(capture.Take());
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Failed to find exact image match for copy addr=0x101000000, "
                           "size=0x3039");
}

// A cached image with one level stands where a chain of three is asked for. It is replaced in both
// rows; whether its texels are copied depends on whether guest memory already has them.
TEST_F(TextureCacheLookupTest, FewerLevelsAtTheSameAddressAreReplacedWithOneWarning) {
    struct Case {
        const char* name;
        bool gpu_written;
        size_t whole_copies;
    } const cases[] = {
        {"guest bytes current: freed and created", false, 0},
        {"GPU-written: its texels move into the new image", true, 1},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo one_level = Info(offset, vk::Format::eR8G8B8A8Unorm, 16, 16);
        one_level.guest_size *= 4; // a padded allocation larger than the request
        const ImageId old = Insert(one_level);
        if (c.gpu_written) {
            MakeGpuWritten(old);
        }
        // Copies of the previous row would otherwise be counted with this one's.
        cache->copies.clear();
        TestSupport::GpuLogCapture capture("Render.Vulkan:warning");
        const ImageId found = Find(Info(offset, vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3));
        const std::vector<std::string> warnings = WarningsOf(capture.Take());
        EXPECT_NE(found, old);
        EXPECT_EQ(At(found).info.levels, 3u);
        EXPECT_FALSE(Registered(old));
        // Compared with a list of one, which checks the text and that it was logged exactly once.
        EXPECT_EQ(warnings, std::vector<std::string>{"Image overlap resolve failed"});
        // Only copies of whole images are counted; other kinds are not judged here.
        EXPECT_EQ(static_cast<size_t>(std::count_if(
                      cache->copies.begin(), cache->copies.end(),
                      [](const CopyRecord& r) { return r.kind == kWhole; })),
                  c.whole_copies);
        offset += 2 * kMiB;
    }
}

// Whether a depth and a colour image may share an address depends on what the request is for. A
// depth image can be sampled or displayed as it is. Storage and colour targets need a colour image
// made from it, and a colour image asked for as depth has to be made anew even for sampling.
TEST_F(TextureCacheLookupTest, DepthOverlapsPerBindKind) {
    struct Case {
        const char* name;
        vk::Format cached;
        vk::Format requested;
        ImageBindKind kind;
        bool recreated;
    } const cases[] = {
        {"depth sampled as colour", vk::Format::eD32Sfloat, vk::Format::eR32Sfloat,
         ImageBindKind::Texture, false},
        {"colour sampled as depth", vk::Format::eR32Sfloat, vk::Format::eD32Sfloat,
         ImageBindKind::Texture, true},
        {"depth as storage", vk::Format::eD32Sfloat, vk::Format::eR32Sfloat,
         ImageBindKind::Storage, true},
        {"depth as render target", vk::Format::eD32Sfloat, vk::Format::eR32Sfloat,
         ImageBindKind::RenderTarget, true},
        {"colour as depth target", vk::Format::eR32Sfloat, vk::Format::eD32Sfloat,
         ImageBindKind::DepthTarget, true},
        {"depth as depth target", vk::Format::eD32Sfloat, vk::Format::eD32Sfloat,
         ImageBindKind::DepthTarget, false},
        {"depth displayed", vk::Format::eD32Sfloat, vk::Format::eR32Sfloat,
         ImageBindKind::VideoOut, false},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo cached_info = Info(offset, c.cached);
        const ImageId cached = Insert(cached_info);
        // Set by hand to a usage that the texture, storage and colour target requests below do not
        // stand for, so finding it on the new image shows it came from the old one.
        At(cached).usage = VideoCore::DepthTargetUsage;
        ImageInfo requested = Info(offset, c.requested);
        requested.guest_size += 4096; // never an exact match
        // Rows that keep the cached image must show no copy at all, so the records start empty.
        cache->copies.clear();
        const ImageId found = Find(requested, c.kind);
        EXPECT_EQ(found != cached, c.recreated);
        EXPECT_EQ(Registered(cached), !c.recreated);
        if (c.recreated) {
            ASSERT_EQ(cache->copies.size(), 1u);
            EXPECT_EQ(cache->copies[0].kind, kColorAndDepth);
            EXPECT_EQ(At(found).info.pixel_format, c.requested);
            EXPECT_EQ(At(found).usage, VideoCore::DepthTargetUsage) << "usage carried over";
            // The copy has made the new image current. A dirty bit left here would let a later
            // upload of guest bytes overwrite the copied texels.
            EXPECT_EQ(At(found).flags & VideoCore::Image::kDirtyBits, 0u);
            EXPECT_EQ(At(found).info.htile_clear_value, 0u);
        } else {
            EXPECT_TRUE(cache->copies.empty());
        }
        offset += 2 * kMiB;
    }
}

// Three ways in which a cached image at the same address cannot serve the request. Each time the
// old image is copied into a new one and leaves the registry, and if it is bound or a target at
// that moment it is marked so that its user binds again.
TEST_F(TextureCacheLookupTest, ReplacedImagesCopyTheirContentAndAskBoundUsersToRebind) {
    struct Case {
        const char* name;
        ImageInfo cached;
        ImageInfo requested;
        uint32_t bind_state;
        bool rebind;
    };
    // 16x16 texels in BC1 are 4x4 blocks of 8 bytes, 128 bytes in all. The plain image of 4x4
    // texels of 8 bytes covers the same bytes, one texel per block.
    ImageInfo bc = Info(0, vk::Format::eBc1RgbaUnormBlock, 16, 16);
    ImageInfo bc_source = Info(0, vk::Format::eR32G32Uint, 4, 4);
    ImageInfo volume = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                 AmdGpu::ImageType::Color3D,
                                       16, 16, 4);
    // The helper Info always passes a depth of 1, so the volume is built directly and needs its
    // address set by hand.
    volume.guest_address = kBase + 2 * kMiB;
    ImageInfo layered = Info(2 * kMiB, vk::Format::eR8G8B8A8Unorm, 16, 16, 4);
    ImageInfo more_levels_cached = Info(4 * kMiB);
    ImageInfo more_levels = Info(4 * kMiB, vk::Format::eR8G8B8A8Unorm, 16, 16, 1, 3);
    // The rows rest on these two equalities. If the sizes or the pitches in blocks differed,
    // another rule would decide and the test would check something else.
    ASSERT_EQ(volume.guest_size, layered.guest_size);
    ASSERT_EQ(bc.pitch >> 2, bc_source.pitch);
    const Case cases[] = {
        {"block-compressed over plain, bound", bc_source, bc, VideoCore::Bound, true},
        {"equal size, one a volume, a target", volume, layered, VideoCore::Target, true},
        {"more levels, unbound", more_levels_cached, more_levels, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId cached = Insert(c.cached);
        // Set directly in place of a real binding; the lookup only has this state to go by.
        At(cached).bind_state = c.bind_state;
        cache->copies.clear();
        cache->uploads.clear();
        const ImageId found = Find(c.requested);
        ASSERT_NE(found, cached);
        EXPECT_FALSE(Registered(cached));
        // The old image is read after its release. That works because its deletion is recorded
        // here and not carried out.
        EXPECT_EQ((At(cached).bind_state & VideoCore::NeedsRebind) != 0, c.rebind);
        EXPECT_EQ(cache->uploads.size(), 1u) << "the replacement is refreshed first";
        ASSERT_EQ(cache->copies.size(), 1u);
        EXPECT_EQ(cache->copies[0].kind, kWhole);
        // Both images start at the same address, so the width shows which was the source: 4 for
        // the plain image under the compressed one.
        EXPECT_EQ(cache->copies[0].src_width, c.cached.width);
        EXPECT_EQ(At(found).watch_begin, c.requested.guest_address) << "the new one is watched";
    }
}

// A target with texels that only the GPU has may be freed only once they are back in guest memory.
// When the write-back fails the target stays registered, and the new image is made beside it.
TEST_F(TextureCacheLookupTest, GpuWrittenImagesAreWrittenBackBeforeAnOverlapFreesThem) {
    struct Case {
        const char* name;
        bool gpu_written;
        bool write_back_ok;
        bool freed;
        size_t write_backs;
    } const cases[] = {
        {"GPU-written: written back, then freed", true, true, true, 1},
        {"GPU-written, write-back impossible: kept", true, false, false, 1},
        {"guest bytes current: freed", false, true, true, 0},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageId target = Find(Info(offset, vk::Format::eR8G8B8A8Unorm, 16, 16),
                                    ImageBindKind::RenderTarget);
        if (c.gpu_written) {
            MakeGpuWritten(target);
        } else {
            // The lookup above has just used the target. Without an old tick it would be kept for
            // its recent use, and the row would say nothing about guest bytes.
            At(target).last_gpu_tick = 0;
        }
        cache->write_back_ok = c.write_back_ok;
        cache->write_backs.clear();
        // Another pitch at the same address.
        const ImageId other = Find(Info(offset, vk::Format::eR8G8B8A8Unorm, 32, 8));
        EXPECT_NE(other, target);
        EXPECT_EQ(!Registered(target), c.freed);
        EXPECT_EQ(cache->write_backs.size(), c.write_backs);
        offset += 2 * kMiB;
    }
}

// The request starts below the cached image and contains it as one of its levels. A plain texture
// may stay registered next to the larger image; a target is let go and its user told to bind
// again, so that drawing moves on to the new chain.
TEST_F(TextureCacheLookupTest, ALowerRequestContainingAnImageReplacesItOnlyWhenItIsATarget) {
    // The cached image is mip 1 of the requested chain.
    const ImageInfo chain = Info(0, vk::Format::eR8G8B8A8Unorm, 64, 64, 1, 3);
    ImageInfo mip1 = Info(0, vk::Format::eR8G8B8A8Unorm, 32, 32);
    // The level's own pitch, from which UpdateSize then works out the size. Otherwise the image
    // would not be recognised as mip 1 of the chain.
    mip1.pitch = chain.mips[1].pitch;
    mip1.UpdateSize();
    mip1.guest_address = chain.guest_address + chain.mips[1].offset;
    ASSERT_EQ(mip1.FindMipIn(chain), 1);

    struct Case {
        const char* name;
        uint32_t bind_state;
        bool released;
    } const cases[] = {
        {"a texture stays beside the new chain", 0, false},
        {"a target is released and asked to rebind", VideoCore::Target, true},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo cached_info = mip1;
        // Both descriptions move by the same distance, so the cached image remains mip 1 in every
        // row.
        cached_info.guest_address += offset;
        ImageInfo chain_info = chain;
        chain_info.guest_address += offset;
        const ImageId cached = Insert(cached_info);
        At(cached).bind_state = c.bind_state;
        cache->copies.clear();
        const ImageId created = Find(chain_info);
        EXPECT_NE(created, cached);
        EXPECT_EQ(At(created).info.levels, 3u);
        EXPECT_EQ(!Registered(cached), c.released);
        EXPECT_EQ((At(cached).bind_state & VideoCore::NeedsRebind) != 0, c.released);
        // Neither outcome copies anything during the lookup itself.
        EXPECT_TRUE(cache->copies.empty());
        offset += 2 * kMiB;
    }
}

// Images at one address share an alias record with a primary and, at times, a pending image
// written since. The test follows this record through writes and preparations, with the
// modification ticks showing which image holds the newest texels.
TEST_F(TextureCacheLookupTest, MarkWrittenAndSyncAliasesPickPrimaryAndPending) {
    // 1024 bytes and 512 bytes from the same address: the first covers the second whole, but not
    // the other way round.
    const ImageId full = Insert(Info(0));
    const ImageId half = Insert(Info(0, vk::Format::eR8G8B8A8Unorm, 16, 8));
    for (const ImageId id : {full, half}) {
        // A fresh image is dirty. Cleared, the preparations below have only the aliases to bring
        // up to date, not guest memory.
        At(id).flags &= ~VideoCore::Image::kDirtyBits;
    }
    ASSERT_TRUE(At(half).flags & VideoCore::Aliased);
    EXPECT_EQ(cache->AliasAt(kBase)->primary, full);

    // The shorter image covers only part of the primary: it waits as pending.
    cache->MarkWritten(half);
    auto entry = cache->AliasAt(kBase);
    EXPECT_EQ(entry->primary, full);
    EXPECT_EQ(entry->pending, half);
    EXPECT_GT(At(half).modification_tick, At(full).modification_tick);

    // Preparing the primary brings the pending write into it.
    cache->copies.clear();
    cache->PrepareImage(full);
    ASSERT_EQ(cache->copies.size(), 1u);
    EXPECT_EQ(cache->copies[0].kind, kAlias);
    EXPECT_EQ(cache->copies[0].src_width, 16u);
    EXPECT_FALSE(cache->AliasAt(kBase)->pending);
    // Equal ticks mean that neither image is newer, so there is nothing more to copy until the
    // next write.
    EXPECT_EQ(At(full).modification_tick, At(half).modification_tick);
    // The primary now holds texels written by the GPU, though only through the copy, so it counts
    // as GPU-written too.
    EXPECT_TRUE(At(full).flags & VideoCore::GpuModified);

    // The primary written again: preparing the other copies the newer texels into it.
    cache->MarkWritten(full);
    cache->copies.clear();
    cache->PrepareImage(half);
    ASSERT_EQ(cache->copies.size(), 1u);
    EXPECT_EQ(cache->copies[0].dst_address, kBase);
    EXPECT_EQ(At(half).modification_tick, At(full).modification_tick);
    EXPECT_EQ(cache->AliasAt(kBase)->primary, full);

    // A third alias covering the primary whole becomes the primary when written.
    const ImageId cover = Insert(Info(0));
    cache->MarkWritten(cover);
    EXPECT_EQ(cache->AliasAt(kBase)->primary, cover);
    // Nothing newer than itself: preparing the primary copies nothing.
    cache->copies.clear();
    At(cover).flags &= ~VideoCore::Image::kDirtyBits;
    cache->PrepareImage(cover);
    EXPECT_TRUE(cache->copies.empty());
}

// Some overlaps have no sensible answer, and the process ends with a message instead of going on
// with the wrong image.
TEST_F(TextureCacheLookupTest, OverlapsNoRuleResolvesStopTheProcess) {
    // A larger request of the same layout at the same address, neither more levels nor layers.
    Insert(Info(0));
    ImageInfo padded = Info(0);
    padded.guest_size += 4096;
    // A death test runs its statement in a child process, so the cache here survives and can be
    // used for the second half. The pattern spans line breaks because the heading of the report
    // and the final message are lines apart.
    EXPECT_DEATH(Find(padded),
                 "Unresolvable image overlap with equal memory address:(.|\n)*"
                 "Encountered unresolvable image overlap with equal memory address");
    // A depth description asked for as a colour target.
    Insert(Info(kMiB, vk::Format::eD32Sfloat));
    ImageInfo depth = Info(kMiB, vk::Format::eD32Sfloat);
    // Not an exact match, so the overlap rules get to see the request. The format stays a depth
    // format, unlike in the depth test above, where a colour format is asked for and a colour
    // image can be made.
    depth.guest_size += 4096;
    EXPECT_DEATH(Find(depth, ImageBindKind::RenderTarget),
                 "Depth image requested as a render target");
}

// ---- Binding lookups.

TEST_F(TextureCacheLookupTest, BindingViewCacheRefillsWhenTheBackingChanges) {
    ImageRequest request = Request(Info(0));
    const ImageId id = cache->FindImage(request);
    // Kept by the caller, not the cache. It remembers the image, its backing and the view, and is
    // good only while the first two still agree.
    VideoCore::BindingViewCache memo;
    const vk::ImageView first = cache->FindTexture(id, request, &memo, true).Handle();
    EXPECT_EQ(memo.image, id);
    EXPECT_EQ(memo.backing, At(id).backing);
    ASSERT_TRUE(memo.view);
    EXPECT_EQ(cache->FindTexture(id, request, &memo, true).Handle(), first);

    // The image moved to another Vulkan image: the memo misses and is filled again.
    VideoCore::BackingImage& other = At(id).AddBacking(At(id).backing->image.create_info, 1);
    // The id is the same as before. A memo compared by id alone would go on giving out a view of
    // the previous Vulkan image.
    At(id).backing = &other;
    const vk::ImageView second = cache->FindTexture(id, request, &memo, true).Handle();
    EXPECT_NE(second, first);
    EXPECT_EQ(memo.backing, &other);
    EXPECT_EQ(cache->FindTexture(id, request, &memo, true).Handle(), second);
}

// Every storage binding marks the image as GPU-written, but not every one queues it for download.
// The linear image is queued with the setting off. Of the tiled ones only the 8 texel wide image
// with the setting on is; at 16 texels, or with the setting off, it is not.
TEST_F(TextureCacheLookupTest, StorageBindingsEnterTheDownloadSet) {
    struct Case {
        bool tiled;
        bool readback_linear;
        uint32_t width;
        bool queued;
    } const cases[] = {
        {false, false, 16, true}, {true, false, 8, false}, {true, true, 16, false},
        {true, true, 8, true},    {true, false, 16, false},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.tiled << c.readback_linear << c.width);
        cache->SetReadbackLinear(c.readback_linear);
        ImageInfo info = Info(offset, vk::Format::eR8G8B8A8Unorm, c.width, 16);
        if (c.tiled) {
            // Added after the description was built, so the sizes remain those worked out without
            // the flag.
            info.flags |= VideoCore::Tiled;
        }
        ImageRequest request = Request(info, ImageBindKind::Storage);
        const ImageId id = cache->FindImage(request);
        cache->FindTexture(id, request, nullptr, true);
        EXPECT_EQ(cache->DownloadPending(id), c.queued);
        EXPECT_TRUE(At(id).flags & VideoCore::GpuModified);
        offset += kMiB;
    }
}

TEST_F(TextureCacheLookupTest, TargetsRecordMetadataAndTheFirstEntryStays) {
    // One address serves as the first target's cmask and the second's fmask, so the two entries
    // clash on purpose.
    const uint64_t meta = kBase + 32 * kMiB;
    ImageRequest first = Request(Info(0), ImageBindKind::RenderTarget);
    first.info.cmask_address = meta;
    const ImageId a = cache->FindImage(first);
    cache->FindRenderTarget(a, first);
    ImageRequest second = Request(Info(kMiB), ImageBindKind::RenderTarget);
    second.info.fmask_address = meta;
    const ImageId b = cache->FindImage(second);
    cache->FindRenderTarget(b, second);

    EXPECT_EQ(cache->FindMetadata(meta), TextureCache::MetadataType::CMask);
    EXPECT_EQ(At(a).info.cmask_address, meta);
    EXPECT_EQ(At(b).info.fmask_address, meta) << "the second image still records it";
    EXPECT_TRUE(At(b).usage & VideoCore::RenderTargetUsage);
    EXPECT_TRUE(At(b).flags & VideoCore::GpuModified);
    // Each target lookup stamps its image as written, so the later one has the higher tick.
    EXPECT_GT(At(b).modification_tick, At(a).modification_tick);
}

// Two depth targets at different addresses name the same stencil plane. The first makes an image
// for it; the second takes that image over, and its link moves along.
TEST_F(TextureCacheLookupTest, AStencilPlaneGetsOneBackedImageReusedByTheNextDepthTarget) {
    const uint64_t stencil_address = kBase + 8 * kMiB;
    auto depth_request = [&](uint64_t offset) {
        ImageRequest request = Request(Info(offset, vk::Format::eD32Sfloat),
                                       ImageBindKind::DepthTarget);
        request.info.stencil_address = stencil_address;
        // One byte per texel of the 16x16 depth image: 256 bytes, the size used for the range
        // lookup below.
        request.info.stencil_size = 16 * 16;
        request.info.htile_address = kBase + 12 * kMiB + offset;
        request.view.format = vk::Format::eD32Sfloat;
        return request;
    };
    ImageRequest first = depth_request(0);
    const ImageId depth = cache->FindImage(first);
    // Counted after the depth image was made, so the one more that follows can only be the stencil
    // plane.
    const size_t before = cache->LiveImageCount();
    cache->FindDepthTarget(depth, first);
    EXPECT_EQ(cache->LiveImageCount(), before + 1);
    EXPECT_EQ(cache->FindMetadata(first.info.htile_address), TextureCache::MetadataType::HTile);

    const uint32_t stencil = cache->FindImageFromRange(stencil_address, 256, false);
    ASSERT_NE(stencil, TextureCache::kNoImage);
    const VideoCore::Image& plane = cache->GetImage(stencil);
    EXPECT_TRUE(plane.HasBacking()) << "never a lookup answer without a Vulkan image";
    EXPECT_EQ(plane.linked_image, depth.index);

    ImageRequest second = depth_request(kMiB);
    const ImageId next = cache->FindImage(second);
    const size_t count = cache->LiveImageCount();
    cache->FindDepthTarget(next, second);
    EXPECT_EQ(cache->LiveImageCount(), count) << "the plane is reused";
    EXPECT_EQ(cache->GetImage(stencil).linked_image, next.index);

    // A texture lookup over the plane gets a backed image too.
    const ImageId seen = Find(Info(8 * kMiB, vk::Format::eR8Uint, 16, 16));
    EXPECT_TRUE(At(seen).HasBacking());
}

// ---- Targets and the guest memory they lie in.

// The GPU writes every byte of a target, and a GPU-written image goes back to guest memory when
// something overlaps it: a target must lie wholly in mapped memory. Registers that reach past the
// mapping (a hostile pitch and slice asking for 512 MiB) make no image, write nothing back and
// leave one line; so does a texture over the same bytes, which has nothing to read there.
TEST_F(TextureCacheLookupTest, TargetsPastTheMappingMakeNoImage) {
    // Refused targets draw into an image of their own, never the one of refused textures.
    const ImageId null = cache->NullTarget();
    ASSERT_NE(null, cache->NullImage());
    // A target the game drew into, where the hostile registers point next.
    ImageRequest drawn = Request(Info(kMiB), ImageBindKind::RenderTarget);
    const ImageId drawn_id = cache->FindImage(drawn);
    // An overlap would want to write this image back before freeing it, so a refused request that
    // got as far as the overlaps would show up in write_backs.
    MakeGpuWritten(drawn_id);

    AmdGpu::ColorBuffer hostile{};
    // The register holds the address in units of 256 bytes, which is how an address above 4 GiB
    // fits: 0x100100000 becomes 0x1001000.
    hostile.base = static_cast<uint32_t>((kBase + kMiB) >> 8);
    hostile.pitch = 0x7FF;
    // Stands for 0x200000 tiles of 64 texels. At 4 bytes a texel that is 512 MiB, as asserted
    // below, against a mapping of 64 MiB.
    hostile.slice = 0x1FFFFF;
    hostile.info = 10u << 2; // 8_8_8_8
    hostile.attrib = 8;      // linear aligned
    const ImageInfo hostile_info(hostile, 0);
    ASSERT_EQ(hostile_info.guest_size, 512u << 20);

    // The last offset at which 1024 bytes still fit. One row is 16 texels of 4 bytes, so 64 bytes
    // further the last row has no memory.
    const uint64_t end = kRange - 16 * 16 * 4;
    const struct {
        const char* name;
        ImageInfo info;
        ImageBindKind kind;
        bool made;
    } cases[] = {
        {"colour target of a hostile pitch and slice", hostile_info, ImageBindKind::RenderTarget,
         false},
        {"colour target ending at the mapping's end", Info(end), ImageBindKind::RenderTarget,
         true},
        {"colour target a row past it", Info(end + 64), ImageBindKind::RenderTarget, false},
        {"depth target half past it", Info(kRange - 512, vk::Format::eD32Sfloat),
         ImageBindKind::DepthTarget, false},
        {"texture half past it", Info(kRange - 512), ImageBindKind::Texture, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t live = cache->LiveImageCount();
        const uint64_t memory = cache->MemoryInUse();
        const size_t write_backs = cache->write_backs.size();
        TestSupport::GpuLogCapture capture("error");
        ImageRequest request = Request(c.info, c.kind);
        const ImageId id = cache->FindImage(request);
        const std::vector<TestSupport::GpuLogLine> lines = TestSupport::GpuLogCapture::Take();
        if (c.made) {
            EXPECT_NE(id, null);
            EXPECT_TRUE(Registered(id));
            EXPECT_TRUE(lines.empty());
            // An image was made, so the checks below, that nothing changed, do not apply to this
            // row.
            continue;
        }
        EXPECT_EQ(id, VideoCore::IsTargetKind(c.kind) ? null : cache->NullImage());
        // The lookup changes the request it is given, so a caller can see the refusal there as
        // well as in the returned id. Such a request cannot be used for another try.
        EXPECT_FALSE(request.info.IsUsable()) << "the description is refused";
        EXPECT_EQ(cache->LiveImageCount(), live);
        EXPECT_EQ(cache->MemoryInUse(), memory);
        // The refusal comes before any overlap is looked at, so the target already drawn in that
        // range is left alone.
        EXPECT_EQ(cache->write_backs.size(), write_backs) << "nothing overlapped was settled";
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find("runs past mapped guest memory"), std::string::npos)
            << lines[0].message;
    }
    EXPECT_TRUE(Registered(drawn_id)) << "the drawn target stays, its texels with it";
}

// Mapping the memory a target was refused for makes the memos above the cache search again (the
// generation moves); a mapping with no refusal behind it leaves every memo's answer standing.
TEST_F(TextureCacheLookupTest, ARefusedTargetIsMadeOnceItsMemoryIsMapped) {
    const ImageId null = cache->NullTarget();
    // Only the first MiB is mapped, and the target begins exactly where the mapping ends.
    cache->mapped_end = kBase + kMiB;
    ImageRequest request = Request(Info(kMiB), ImageBindKind::RenderTarget);
    {
        TestSupport::GpuLogCapture capture("critical");
        ASSERT_EQ(cache->FindImage(request), null);
    }
    const uint64_t refused = cache->Generation();
    // Raised before MapMemory, so that the memory already counts as mapped when the cache is told
    // of it.
    cache->mapped_end = kBase + kRange;
    cache->MapMemory(kBase + kMiB, kRange - kMiB);
    EXPECT_NE(cache->Generation(), refused);

    // Built anew, because the refusal has marked the first request's description as unusable.
    request = Request(Info(kMiB), ImageBindKind::RenderTarget);
    const ImageId id = cache->FindImage(request);
    EXPECT_NE(id, null);
    EXPECT_TRUE(Registered(id));
    const uint64_t made = cache->Generation();
    cache->MapMemory(kBase + kRange, kMiB);
    EXPECT_EQ(cache->Generation(), made);
}

// A texture or storage image whose T# reaches memory that is not mapped is no image at all:
// nothing is created or read, one line says so however often the binding is asked for, and the
// mapped memory around it keeps its images. Once storage images and textures were made over the
// hole; a storage image's texels were then written back into nothing.
TEST_F(TextureCacheLookupTest, TexturesAndStorageImagesPastTheMappingMakeNoImage) {
    const ImageId null = cache->NullImage();
    constexpr uint64_t kMapped = 8 * kMiB;
    constexpr uint64_t kBytes = 16 * 16 * 4;
    constexpr uint64_t kRow = 16 * 4;
    cache->mapped_end = kBase + kMapped;
    cache->hole_begin = kBase + 4 * kMiB;
    // 16 KiB without memory in the middle of the mapping, large enough to hold a whole 1024-byte
    // image.
    cache->hole_end = cache->hole_begin + 0x4000;
    // The third column drives the test: only a row with all 1024 bytes mapped is expected to give
    // an image, and for the others the number appears in the message. One row past the end, 1024 -
    // 64 = 960 bytes are mapped, logged as 0x3c0 of 0x400.
    const struct {
        const char* name;
        uint64_t offset;
        uint64_t mapped; // of the image's bytes, contiguously from its start
    } rows[] = {
        {"past the mapping", kMapped + 0x10000, 0},
        {"one row past the end", kMapped - kBytes + kRow, kBytes - kRow},
        {"exactly at the end", kMapped - kBytes, kBytes},
        {"unmapped in the middle", 4 * kMiB - 512, 512},
        {"starting in the hole", 4 * kMiB + 0x1000, 0},
    };
    for (const ImageBindKind kind : {ImageBindKind::Texture, ImageBindKind::Storage}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(VideoCore::ImageBindKindName(kind)) + ", " + row.name);
            const size_t live = cache->LiveImageCount();
            const uint64_t memory = cache->MemoryInUse();
            const size_t uploads = cache->uploads.size();
            const uint64_t generation = cache->Generation();
            TestSupport::GpuLogCapture capture("error");
            // Three draws bind it.
            std::vector<ImageId> found;
            for (int draw = 0; draw < 3; ++draw) {
                ImageRequest request = Request(Info(row.offset), kind);
                found.push_back(cache->FindImage(request));
                // Also called with the null image, as a draw would, and must not read guest memory
                // for it.
                cache->PrepareImage(found.back());
                EXPECT_EQ(request.info.IsUsable(), row.mapped == kBytes);
            }
            const std::vector<TestSupport::GpuLogLine> lines = TestSupport::GpuLogCapture::Take();
            if (row.mapped == kBytes) {
                EXPECT_NE(found[0], null);
                EXPECT_TRUE(Registered(found[0]));
                EXPECT_EQ(found[2], found[0]);
                EXPECT_TRUE(lines.empty());
                // The uploads are not cleared between the two kinds, so in the storage round a
                // count of 1 also means that the image read in the texture round was not read
                // again.
                EXPECT_EQ(std::count(cache->uploads.begin(), cache->uploads.end(),
                                     kBase + row.offset),
                          1)
                    << "read once, from mapped memory";
                continue;
            }
            for (const ImageId id : found) {
                EXPECT_EQ(id, null);
            }
            EXPECT_EQ(cache->LiveImageCount(), live) << "nothing created";
            EXPECT_EQ(cache->MemoryInUse(), memory);
            EXPECT_EQ(cache->uploads.size(), uploads) << "nothing read";
            EXPECT_EQ(cache->Generation(), generation) << "the memos above keep their answers";
            ASSERT_EQ(lines.size(), 1u) << "one line, not one per draw";
            // The message names the kind, and each kind gets its own line for the same range.
            const std::string want =
                fmt::format("{} runs past mapped guest memory ({:#x} of {:#x} bytes mapped)",
                            VideoCore::ImageBindKindName(kind), row.mapped, kBytes);
            EXPECT_NE(lines[0].message.find(want), std::string::npos) << lines[0].message;
        }
    }
}

// A texture or storage image refused for its range is made, and read, once its memory is
// mapped: the mapping moves the generation, so the memos above the cache ask again. A mapping
// that leaves the range unmapped gives it one more line.
TEST_F(TextureCacheLookupTest, ARefusedTextureIsMadeAndReadOnceItsMemoryIsMapped) {
    const ImageId null = cache->NullImage();
    for (const ImageBindKind kind : {ImageBindKind::Texture, ImageBindKind::Storage}) {
        SCOPED_TRACE(VideoCore::ImageBindKindName(kind));
        // Each kind has its own end of memory. With a shared one, the storage round would find the
        // image that the texture round had made.
        const uint64_t end = kind == ImageBindKind::Texture ? kMiB : 3 * kMiB;
        cache->mapped_end = kBase + end;
        const uint64_t offset = end - 512;
        // Makes a new request each time, since a refused one stays unusable, and prepares the
        // result so that a read of guest memory would be recorded.
        const auto find = [&] {
            ImageRequest request = Request(Info(offset), kind);
            const ImageId id = cache->FindImage(request);
            cache->PrepareImage(id);
            return id;
        };
        TestSupport::GpuLogCapture capture("error");
        ASSERT_EQ(find(), null);
        ASSERT_EQ(find(), null);
        // Taking the lines also empties the capture, so each count below covers just the lookups
        // since the last one.
        EXPECT_EQ(TestSupport::GpuLogCapture::Take().size(), 1u);

        uint64_t generation = cache->Generation();
        // The mapped memory announced here is elsewhere, and mapped_end is unchanged: the cache
        // has to try again, but the image still lacks its second half.
        cache->MapMemory(kBase + 8 * kMiB, kMiB);
        EXPECT_NE(cache->Generation(), generation) << "a refusal stands behind the mapping";
        EXPECT_EQ(find(), null);
        EXPECT_EQ(TestSupport::GpuLogCapture::Take().size(), 1u) << "refused again, said again";

        generation = cache->Generation();
        cache->mapped_end = kBase + kRange;
        cache->MapMemory(kBase + end, kMiB);
        EXPECT_NE(cache->Generation(), generation);
        // Read just before the lookup, so the one additional upload belongs to the newly made
        // image.
        const size_t uploads = cache->uploads.size();
        const ImageId id = find();
        EXPECT_NE(id, null);
        EXPECT_TRUE(Registered(id));
        ASSERT_EQ(cache->uploads.size(), uploads + 1);
        EXPECT_EQ(cache->uploads.back(), kBase + offset);
        EXPECT_TRUE(TestSupport::GpuLogCapture::Take().empty());
        // Nothing refused since: the next mapping leaves every memo's answer standing.
        generation = cache->Generation();
        cache->MapMemory(kBase + kRange, kMiB);
        EXPECT_EQ(cache->Generation(), generation);
    }
}

// A depth target whose stencil plane reaches past the mapping keeps its depth and gets no plane.
TEST_F(TextureCacheLookupTest, AStencilPlanePastTheMappingIsNotMade) {
    ImageRequest request =
        Request(Info(0, vk::Format::eD32SfloatS8Uint), ImageBindKind::DepthTarget);
    // 128 of the plane's 256 bytes lie inside the mapping. The depth image itself is at the start
    // of the range and wholly mapped.
    request.info.stencil_address = kBase + kRange - 128;
    request.info.stencil_size = 16 * 16;
    request.view.format = vk::Format::eD32SfloatS8Uint;
    const ImageId depth = cache->FindImage(request);
    // Taken between the two lookups: the plane is dealt with in FindDepthTarget, so an image made
    // for it would raise this count.
    const size_t live = cache->LiveImageCount();
    TestSupport::GpuLogCapture capture("error");
    EXPECT_TRUE(cache->FindDepthTarget(depth, request).Handle());
    EXPECT_EQ(cache->LiveImageCount(), live);
    const std::vector<TestSupport::GpuLogLine> lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].message.find("Stencil plane"), std::string::npos) << lines[0].message;
}

// Extents and layer counts the guest words allow but the device's images do not: the description
// is not made into a Vulkan image (which the validation layer would flag) and binds the null image.
TEST_F(TextureCacheLookupTest, ImagesPastTheDeviceLimitsAreNotMade) {
    // Fixed limits for the table, so its rows mean the same on every device. Each limit is
    // inclusive: the exact value passes and one more does not.
    vk::PhysicalDeviceLimits limits{};
    limits.maxImageDimension1D = 4096;
    limits.maxImageDimension2D = 8192;
    limits.maxImageDimension3D = 2048;
    limits.maxImageArrayLayers = 256;
    using AmdGpu::ImageType;
    const struct {
        const char* name;
        ImageInfo info;
        bool past;
    } cases[] = {
        {"2D at the limits", Info(0, vk::Format::eR8Unorm, 8192, 8192), false},
        {"2D of as many layers as allowed", Info(0, vk::Format::eR8Unorm, 16, 16, 256), false},
        {"2D too tall", Info(0, vk::Format::eR8Unorm, 16, 8193), true},
        {"2D with too many layers", Info(0, vk::Format::eR8Unorm, 16, 16, 257), true},
        {"1D at its limit", Info(0, vk::Format::eR8Unorm, 4096, 1, 1, 1, ImageType::Color1D),
         false},
        {"1D too wide", Info(0, vk::Format::eR8Unorm, 4097, 1, 1, 1, ImageType::Color1D), true},
        {"3D too wide", Info(0, vk::Format::eR8Unorm, 2049, 1, 1, 1, ImageType::Color3D), true},
    };
    for (const auto& c : cases) {
        // The function gives a null pointer for an image that fits, and something else for one
        // that does not.
        EXPECT_EQ(VideoCore::ExtentPastLimits(c.info, limits) != nullptr, c.past) << c.name;
    }

    // The device's own: a texture of more layers than lavapipe's images have.
    const ImageId null = cache->NullImage();
    const vk::PhysicalDeviceLimits& device = instance->GetLimits();
    const ImageInfo layered =
        Info(0, vk::Format::eR8Unorm, 4, 4, device.maxImageArrayLayers + 1);
    const size_t live = cache->LiveImageCount();
    TestSupport::GpuLogCapture capture("error");
    EXPECT_EQ(Find(layered), null);
    EXPECT_EQ(cache->LiveImageCount(), live);
    EXPECT_EQ(TestSupport::GpuLogCapture::Take().size(), 1u);
}

// Which border table address a sampler is asked for with plays no part in finding it again. The
// compare argument and the last number do, since a change in either gives another sampler.
TEST_F(TextureCacheLookupTest, SamplersAreSharedByDescriptorNotByBorderTable) {
    AmdGpu::Sampler descriptor{};
    descriptor.raw = {0x00000000, 0x00FFF000, 0x00000000, 0x00000000};
    const vk::Sampler first = cache->GetSampler(descriptor, 0x1000, false, 0.0f);
    // Differs from the first call only in the address, and gets the same sampler.
    EXPECT_EQ(cache->GetSampler(descriptor, 0x2000, false, 0.0f), first);
    EXPECT_EQ(cache->SamplerCount(), 1u);
    const vk::Sampler compare = cache->GetSampler(descriptor, 0x1000, true, 0.0f);
    EXPECT_NE(compare, first);
    EXPECT_NE(cache->GetSampler(descriptor, 0x1000, false, 1.0f), first);
    // The first sampler, the comparing one and the one with 1.0; the repeated request added none.
    EXPECT_EQ(cache->SamplerCount(), 3u);
    EXPECT_NE(TextureCache::SamplerKey(descriptor, true, 0.0f),
              TextureCache::SamplerKey(descriptor, false, 0.0f));
}

// Works on descriptions alone and needs neither a device nor a cache.
TEST(TextureCacheOverlapReport, NamesBothImagesAndComparesThem) {
    ImageInfo cached = VulkanTest::MakeImageInfo(vk::Format::eR8G8B8A8Unorm,
                                                 AmdGpu::ImageType::Color2D, 16, 16);
    cached.guest_address = 0x10000;
    ImageInfo requested = cached;
    requested.levels = 2;
    // Twice the bytes, for the size ratio of 2.00 expected below.
    requested.guest_size = cached.guest_size * 2;
    const std::string report =
        VideoCore::OverlapReport(cached, 90, requested, 7, ImageBindKind::RenderTarget, 100);
    // Each piece is looked for by itself, so other lines of the report may change freely. Pieces
    // with several lines also fix which lines follow each other.
    for (const char* line : {
             "Unresolvable image overlap with equal memory address:\n=== OLD IMAGE (cached) ===\n",
             "  Address:        0x10000\n",
             "  Format:         R8G8B8A8Unorm\n",
             "  Last accessed:  tick 90\n  Safe to delete: false\n",
             "\n=== NEW IMAGE (requested) ===\n",
             "  Old resources <= new:  true (old: 1, new: 2)\n",
             "  Size ratio (new/old):  2.00x\n",
             "  Merged image ID:       7\n  Binding type:          2\n",
             "  Age (ticks since last access): 10",
         }) {
        EXPECT_NE(report.find(line), std::string::npos) << line << "\n---\n" << report;
    }
}

} // namespace lookup_test
