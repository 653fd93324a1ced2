// The ring's rules, driven by scripted GPU progress: a 1 KiB stream buffer on
// lavapipe whose ticks come from the test, and whose host memory a row may
// declare non-coherent to reach the atom rules.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/device/vk_instance.h"

namespace VideoCore {
// Must live in the namespace of StreamBuffer, where GoogleTest finds it by argument lookup when it
// prints a failed watch comparison.
void PrintTo(const StreamBuffer::Watch& w, std::ostream* os) {
    *os << "{tick " << w.tick << ", below " << w.upper_bound << "}";
}
} // namespace VideoCore

namespace {

using VideoCore::MemoryUsage;
using VideoCore::StreamBuffer;
using Watch = StreamBuffer::Watch;

// Small enough to work out each offset by hand.
constexpr uint64_t kRing = 1024;

// A tick source without a GPU. It separates what the GPU has reached from what the ring has been
// told, so a row can tell whether the ring refreshed before it decided to wait.
class ScriptedTicks final : public VideoCore::TickSource {
public:
    uint64_t CurrentTick() const override { return current; }
    uint64_t KnownGpuTick() const override { return known; }
    void Refresh() override {
        ++refreshes;
        // The one way, besides waiting, by which progress scripted through `gpu` becomes visible
        // to the ring.
        known = gpu;
    }
    void WaitTick(uint64_t tick, std::source_location) override {
        // Logs a wait whenever the known tick is too low, even if `gpu` is already far enough, so
        // a ring that forgets to refresh is caught. The wait then completes at once: with gpu 1
        // and a wait for 2, both values become 2. The maximum keeps `gpu` from moving back.
        if (known < tick) {
            waited.push_back(tick);
            gpu = std::max(gpu, tick);
            known = gpu;
        }
    }

    uint64_t current = 1;
    uint64_t gpu = 0;   // what the GPU has reached
    uint64_t known = 0; // what the ring last read of it
    uint64_t refreshes = 0;
    std::vector<uint64_t> waited;
};

struct Sync {
    bool invalidate;
    uint64_t offset;
    uint64_t size;
    bool operator==(const Sync&) const = default;
};
// Global because the observer is a plain function pointer and carries no context; each row clears
// it.
std::vector<Sync> g_syncs;

void RecordSync(const VideoCore::Buffer&, bool invalidate, uint64_t offset, uint64_t size) {
    g_syncs.push_back({invalidate, offset, size});
}

// Map reserves and leaves the commit to the caller, MapCommit does both in turn, and Allocate
// reserves and commits in one call. Tick and Gpu just change the scripted progress.
enum class Op { Map, MapCommit, Allocate, Tick, Gpu };
struct Step {
    Op op;
    uint64_t size = 0;      // the tick for Tick and Gpu
    uint64_t alignment = 0;
    bool allow_wait = true;
    std::optional<uint64_t> offset = {}; // expected; none: the reservation fails
};
Step Map(uint64_t size, uint64_t alignment, bool wait, std::optional<uint64_t> offset) {
    return {Op::Map, size, alignment, wait, offset};
}
Step MapCommit(uint64_t size, uint64_t alignment, bool wait, std::optional<uint64_t> offset) {
    return {Op::MapCommit, size, alignment, wait, offset};
}
Step Alloc(uint64_t size, uint64_t alignment, bool wait, std::optional<uint64_t> offset) {
    return {Op::Allocate, size, alignment, wait, offset};
}
Step TickTo(uint64_t tick) {
    return {Op::Tick, tick};
}
// Changes what the GPU has reached, not what the ring knows, so the ring has to refresh to profit
// from it.
Step GpuTo(uint64_t tick) {
    return {Op::Gpu, tick};
}

// One scenario and the state expected after its last step. An empty optional means the value is
// not compared, except for `traits`, where it leaves the memory's own properties in force.
// `waited` is compared in every row, so a row that leaves it out claims that nothing was waited
// for.
struct Row {
    const char* name;
    std::vector<Step> steps;
    std::vector<uint64_t> waited = {};
    std::optional<std::vector<Watch>> watches = {};
    std::optional<uint64_t> wait_cursor = {};
    std::optional<uint64_t> write_offset = {};
    std::optional<std::vector<Sync>> syncs = {};
    MemoryUsage usage = MemoryUsage::HostUncached;
    std::optional<StreamBuffer::HostMemoryTraits> traits = {};
};

void PrintTo(const Sync& s, std::ostream* os) {
    *os << (s.invalidate ? "invalidate " : "flush ") << s.offset << "+" << s.size;
}

class StreamBufferTest : public VulkanTest::LavapipeTest {
protected:
    void SetUpOnLavapipe() override {
        testing::internal::CaptureStdout();
        instance = std::make_unique<Vulkan::Instance>(-1, true);
        testing::internal::GetCapturedStdout();
        VideoCore::SetMemorySyncObserver(&RecordSync);
    }
    void TearDownOnLavapipe() override {
        // Removed before the instance goes, so that later tests do not write into this list.
        VideoCore::SetMemorySyncObserver(nullptr);
        instance.reset();
        EXPECT_THAT(watch.Unexpected(), testing::ElementsAre());
    }

    VulkanTest::ValidationWatch watch;
    std::unique_ptr<Vulkan::Instance> instance;
};

// One byte per tick, so tick 5 gets offset 4. The count must stay within the 1024 bytes of the
// ring, or the last steps would wrap and no longer match.
std::vector<Step> ManyTicks(uint64_t count) {
    std::vector<Step> steps;
    for (uint64_t tick = 1; tick <= count; ++tick) {
        steps.push_back(TickTo(tick));
        steps.push_back(Alloc(1, 0, true, tick - 1));
    }
    return steps;
}
std::vector<Watch> ManyWatches(uint64_t count) {
    std::vector<Watch> watches;
    for (uint64_t tick = 1; tick <= count; ++tick) {
        // Tick 5 ends at offset 5, so both members are the tick.
        watches.push_back({tick, tick});
    }
    return watches;
}

TEST_F(StreamBufferTest, RingRules) {
    // Forces the padding rules that lavapipe's coherent memory would not reach. Sizes round up to
    // 64 and the start must suit both the request and the atom: Map(100, 48) takes 128 bytes at a
    // multiple of 192, the smallest number divisible by 48 and 64.
    constexpr StreamBuffer::HostMemoryTraits kNonCoherent{.atom_size = 64, .coherent = false};
    // A watch pairs a tick with the end of what was committed in it. In the row that waits for
    // tick 2, the first lap leaves watches at 256, 512 and 1024. The new 300 bytes wrap to 0 and
    // end past 256, so the watch below 512 must be retired as well: tick 1 is already reached and
    // tick 2 is waited for. Tick 3 is left alone, because nothing above 512 is touched.
    const Row rows[] = {
        {.name = "the whole ring fits at offset 0 without wrapping",
         .steps = {MapCommit(kRing, 0, false, 0)},
         .watches = std::vector<Watch>{{1, kRing}},
         .write_offset = kRing},
        {.name = "an exact fit at the end does not wrap; the next non-empty reservation does",
         .steps = {Alloc(1000, 0, true, 0), Alloc(24, 0, true, 1000), Alloc(0, 0, true, kRing),
                   TickTo(2), Alloc(1, 0, true, 0)},
         .waited = {1},
         .watches = std::vector<Watch>{{2, 1}},
         .wait_cursor = 1},
        {.name = "a whole-ring Map away from offset 0 wraps",
         .steps = {Alloc(8, 0, true, 0), GpuTo(1), Map(kRing, 0, false, 0)},
         .wait_cursor = 1},
        {.name = "one byte more than the ring fails with {null, 0} and changes nothing",
         .steps = {Alloc(100, 0, true, 0), Map(kRing + 1, 0, true, std::nullopt),
                   Alloc(kRing + 1, 0, true, std::nullopt)},
         .write_offset = 100},
        {.name = "any alignment, not only powers of two",
         .steps = {Alloc(10, 0, true, 0), Alloc(10, 48, true, 48), Alloc(10, 1, true, 58),
                   Alloc(1, 1000, true, 1000)},
         .write_offset = 1001},
        {.name = "space below wait_offset is reused without waiting again",
         .steps = {Alloc(512, 0, true, 0), TickTo(2), Alloc(512, 0, true, 512), GpuTo(1),
                   TickTo(3), Alloc(256, 0, false, 0), Alloc(256, 0, false, 256),
                   Alloc(1, 0, false, std::nullopt)},
         .waited = {},
         .wait_cursor = 1},
        {.name = "without waiting, a watch still ahead of the GPU fails and retires nothing",
         .steps = {Alloc(kRing, 0, true, 0), TickTo(2), Map(16, 0, false, std::nullopt),
                   Map(16, 0, false, std::nullopt)},
         .waited = {},
         .wait_cursor = 0},
        {.name = "waiting is allowed: the ring waits for the watch it needs and no further",
         .steps = {Alloc(256, 0, true, 0), TickTo(2), Alloc(256, 0, true, 256), TickTo(3),
                   Alloc(512, 0, true, 512), TickTo(4), GpuTo(1), Alloc(300, 0, true, 0)},
         .waited = {2},
         .wait_cursor = 2},
        {.name = "reaching past the previous lap's last watch retires them all",
         .steps = {Alloc(256, 0, true, 0), TickTo(2), Alloc(256, 0, true, 256), TickTo(3),
                   Alloc(600, 0, true, 0), Alloc(300, 0, false, 600)},
         .waited = {1, 2},
         .wait_cursor = 2},
        {.name = "two commits in one tick share one watch",
         .steps = {Alloc(100, 0, true, 0), MapCommit(100, 0, true, 100), TickTo(2),
                   Alloc(50, 0, true, 200)},
         .watches = std::vector<Watch>{{1, 200}, {2, 250}}},
        {.name = "more watches than the vector's first block",
         .steps = ManyTicks(300),
         .watches = ManyWatches(300)},
        {.name = "atom 64: Map(100, 48) reserves 128 bytes at a multiple of 192",
         .steps = {MapCommit(10, 0, true, 0), MapCommit(100, 48, true, 192)},
         .write_offset = 320,
         .syncs = std::vector<Sync>{{false, 0, 64}, {false, 192, 128}},
         .traits = kNonCoherent},
        {.name = "atom 64: Allocate pads without flushing",
         .steps = {Alloc(1, 0, true, 0), Alloc(65, 0, true, 64)},
         .write_offset = 192,
         .syncs = std::vector<Sync>{},
         .traits = kNonCoherent},
        {.name = "HostCached memory is invalidated on commit instead of flushed",
         .steps = {MapCommit(100, 0, true, 0)},
         .syncs = std::vector<Sync>{{true, 0, 128}},
         .usage = MemoryUsage::HostCached,
         .traits = kNonCoherent},
        {.name = "coherent memory (lavapipe's own) is neither flushed nor padded",
         .steps = {MapCommit(100, 0, true, 0), MapCommit(100, 0, true, 100)},
         .write_offset = 200,
         .syncs = std::vector<Sync>{}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new tick source and a new ring for each row, so rows can be added or moved freely.
        ScriptedTicks ticks;
        g_syncs.clear();
        StreamBuffer ring(*instance, ticks, row.usage, kRing, row.traits);
        ASSERT_EQ(ring.MappedData().size(), kRing);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            SCOPED_TRACE(testing::Message() << "step " << i);
            std::optional<uint64_t> got;
            switch (step.op) {
            case Op::Tick:
                ticks.current = step.size;
                // `continue` skips the comparison after the switch, since a change of progress has
                // no offset to compare.
                continue;
            case Op::Gpu:
                ticks.gpu = step.size;
                continue;
            case Op::Map:
            case Op::MapCommit: {
                // Failure is a null pointer with offset 0. As 0 is also a valid offset, the
                // pointer has to be tested, and `got` stays empty in that case.
                const auto [pointer, offset] = ring.Map(step.size, step.alignment, step.allow_wait);
                if (pointer) {
                    EXPECT_EQ(pointer, ring.MappedData().data() + offset);
                    got = offset;
                    // A plain Map stays uncommitted, which lets a row look at the reservation
                    // alone.
                    if (step.op == Op::MapCommit) {
                        ring.Commit();
                    }
                } else {
                    EXPECT_EQ(offset, 0u);
                }
                break;
            }
            case Op::Allocate:
                got = ring.Allocate(step.size, step.alignment, step.allow_wait);
                break;
            }
            // Compares two optionals, so an expected failure must really fail and an expected
            // offset must be given.
            EXPECT_EQ(got, step.offset);
        }
        // Order counts too. Where 600 bytes wrap over watches at 256 and 512, the ring waits for 1
        // and then for 2, and the 300 bytes behind them need no wait.
        EXPECT_EQ(ticks.waited, row.waited);
        // Lists the current lap. After 1000 + 24 bytes fill the ring, the next byte wraps in tick
        // 2 and {2, 1} is the sole watch left.
        if (row.watches) {
            EXPECT_THAT(ring.CurrentWatches(), testing::ElementsAreArray(*row.watches));
        }
        // Counts the watches of the previous lap that are retired. With two halves written in
        // ticks 1 and 2 and the GPU at 1, retiring the first frees all 512 bytes: two requests of
        // 256 fit without waiting, and one more byte fails while the count stays at 1.
        if (row.wait_cursor) {
            EXPECT_EQ(ring.WaitCursor(), *row.wait_cursor);
        }
        if (row.write_offset) {
            EXPECT_EQ(ring.WriteOffset(), *row.write_offset);
        }
        // An empty list is a claim as well: no sync may have happened. With atom 64, a commit of
        // 10 bytes is expected as 0+64, the padded range.
        if (row.syncs) {
            EXPECT_THAT(g_syncs, testing::ElementsAreArray(*row.syncs));
        }
    }
}

TEST_F(StreamBufferTest, CopyWritesTheBytesAndStopsWhenTheyCannotFit) {
    ScriptedTicks ticks;
    StreamBuffer ring(*instance, ticks, MemoryUsage::Stream, kRing);
    const std::string text = "bytes through the ring";
    // Leaves the head at 3, so that the alignment of 16 below has something to skip.
    ring.Copy(text.data(), 3);
    const uint64_t offset = ring.Copy(text.data(), text.size(), 16);
    EXPECT_EQ(offset, 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ring.MappedData().data()) + offset,
                          text.size()),
              text);
    // 16 + 22 = 38: the head follows the text and not the next aligned position.
    EXPECT_EQ(ring.WriteOffset(), 16 + text.size());
    // One byte more than the ring, 1025 or 0x401, which no amount of waiting can make fit.
    const std::vector<uint8_t> big(kRing + 1);
    EXPECT_DEATH(ring.Copy(big.data(), big.size()), "Failed to copy 0x401 bytes");
}

// Pages of a mapping the kernel holds resident, by mincore.
std::vector<bool> ResidentPages(const uint8_t* base, uint64_t size) {
    // One entry per page of 4096 bytes. mincore needs a page-aligned base, and `size` should be a
    // multiple of the page, as the division drops a remainder.
    std::vector<unsigned char> bits(size / 4096);
    EXPECT_EQ(mincore(const_cast<uint8_t*>(base), size, bits.data()), 0);
    std::vector<bool> resident(bits.size());
    for (size_t i = 0; i < bits.size(); ++i) {
        // The lowest bit tells whether the page is resident; the other bits carry no promise and
        // are masked out.
        resident[i] = (bits[i] & 1) != 0;
    }
    return resident;
}
uint64_t CountResident(const std::vector<bool>& pages) {
    return static_cast<uint64_t>(std::count(pages.begin(), pages.end(), true));
}

// The head of a fresh stream buffer meets pages made resident ahead of it, a chunk at a time,
// before it writes them; without pages ahead the pages past the head are not resident.
TEST_F(StreamBufferTest, TheHeadMeetsPagesMadeResidentAheadOfIt) {
    // 20000 draws of 64 bytes reach 1.28 million bytes. Even with the five chunks inspected beyond
    // that, this stays well inside 8 MiB, so the ring does not wrap during the test.
    constexpr uint64_t kSize = 8ull << 20;
    constexpr uint64_t kChunk = 256ull << 10;
    // Without pages ahead first: a second buffer may get the pages of the first back.
    for (const bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "pages ahead" : "none ahead");
        ScriptedTicks ticks;
        StreamBuffer ring(*instance, ticks, MemoryUsage::Stream, kSize);
        if (ahead) {
            ring.SetPagesAhead(kChunk);
        }
        const uint8_t* base = ring.MappedData().data();
        for (uint64_t draw = 0; draw < 20000; ++draw) {
            const std::optional<uint64_t> offset = ring.Allocate(64, 64);
            ASSERT_EQ(offset, draw * 64);
            std::memset(ring.MappedData().data() + *offset, 0x5A, 64);
            // Looking at each draw would be slow. 997 is no multiple of the 64 draws in a page, so
            // the samples fall on different places within a page.
            if (draw % 997 == 0) {
                // Every page up to a chunk past the head, before the head writes them.
                const uint64_t head = *offset + 64;
                // Rounded up to whole pages: after the first draw the head is at 64, and 64 + 256
                // KiB needs 65 pages.
                const uint64_t expected = std::min(kSize, (head + kChunk + 4095) / 4096 * 4096);
                // Looks four chunks further than required, so the search below can also find where
                // residency ends.
                const std::vector<bool> pages = ResidentPages(base, expected + 4 * kChunk);
                const uint64_t first_missing = static_cast<uint64_t>(
                    std::find(pages.begin(), pages.end(), false) - pages.begin());
                // If no page is missing, the search returns the number of pages, which passes the
                // lower bound. Without pages ahead, the first missing page must be the one right
                // after the head's: for a head at 64, page 1 at the latest.
                if (ahead) {
                    EXPECT_GE(first_missing * 4096, expected) << "head at " << head;
                } else {
                    EXPECT_LE(first_missing * 4096, head + 4095) << "head at " << head;
                }
            }
        }
        // Also guards against the case where the kernel refuses the request and the loop passes
        // for another reason.
        EXPECT_EQ(ring.GetPagesAhead().Working(), ahead);
    }
}

// With an early lap the ring starts again at 0 once a reservation would reach past it and the
// GPU is known to have finished the lap's first watch, so the pages it writes stay the same few;
// while the GPU is behind it goes on past the early lap and waits for nothing.
TEST_F(StreamBufferTest, AnEarlyLapKeepsTheHeadOnPagesItWroteBefore) {
    // With these sizes an early lap holds 64 draws, and the full ring holds 1024.
    constexpr uint64_t kSize = 4ull << 20;
    constexpr uint64_t kEarly = 256ull << 10;
    constexpr uint64_t kDraw = 4096;
    ScriptedTicks ticks;
    StreamBuffer ring(*instance, ticks, MemoryUsage::Stream, kSize);
    ring.SetEarlyLap(kEarly);
    ring.SetPagesAhead(64ull << 10);
    // Lap 0 with the GPU never catching up: the ring goes on past the early lap.
    for (uint64_t draw = 0; draw < 2 * kEarly / kDraw; ++draw) {
        // Each draw has its own tick while the known tick stays 0. The 128 draws therefore run to
        // 512 KiB, twice the early lap, instead of wrapping or waiting.
        ticks.current = draw + 1;
        ASSERT_EQ(ring.Allocate(kDraw, 64), draw * kDraw);
    }
    EXPECT_EQ(ring.Lap(), 0u);
    EXPECT_TRUE(ticks.waited.empty());
    // The GPU has finished the first draw's tick: the next reservation starts lap 1.
    ticks.gpu = ticks.known = 1;
    // The head is past the early lap and tick 1, the first watch of lap 0, is done: both
    // conditions for starting again are met.
    ticks.current += 1;
    EXPECT_EQ(ring.Allocate(kDraw, 64), 0u);
    EXPECT_EQ(ring.Lap(), 1u);
    EXPECT_TRUE(ticks.waited.empty());
    // A GPU one tick behind the head: every later lap ends at the early lap.
    for (uint64_t draw = 1; draw < 10 * kEarly / kDraw; ++draw) {
        // Set before the current tick moves on, so all earlier draws are finished and just the new
        // one is open. `known` is set directly, so the ring needs no refresh.
        ticks.gpu = ticks.known = ticks.current;
        ticks.current += 1;
        const std::optional<uint64_t> offset = ring.Allocate(kDraw, 64);
        ASSERT_TRUE(offset);
        // Equal to an offset below 256 KiB: each draw has to start inside the early lap.
        EXPECT_LT(*offset + kDraw, kEarly + kDraw);
        std::memset(ring.MappedData().data() + *offset, 0x3C, kDraw);
    }
    EXPECT_TRUE(ticks.waited.empty());
    // With the draw at the start of lap 1 these are 640 draws, ten laps of 64, so 9 leaves room
    // for one lap that ends late.
    EXPECT_GE(ring.Lap(), 9u);
    // What lap 0 wrote beyond the early lap, and nothing further.
    const std::vector<bool> pages = ResidentPages(ring.MappedData().data(), kSize);
    // Lap 0 reached 512 KiB; two lots of 64 KiB allow for the pages made resident ahead. That is
    // 160 pages at most out of the ring's 1024.
    EXPECT_LE(CountResident(pages) * 4096, 2 * kEarly + 2 * (64ull << 10));
}

} // namespace
