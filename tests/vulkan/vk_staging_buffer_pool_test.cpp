/*
 * Exercises the staging pool on lavapipe: which requests share 16 MiB rings and which get a buffer
 * of their own, when memory may be handed out again, and when idle buffers are released. Two
 * clocks matter throughout: the scheduler's ticks, which tell what the GPU has finished, and the
 * pool's own Tick calls, which measure idleness. Reuse depends on the first; release needs both.
 * Tests that need a certain keep count build a local pool on the fixture's scheduler, while the
 * others use the runtime's pool.
 */
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/vulkan/harness/vulkan_harness.h"
#include "tests/vulkan/runtime_fixture.h"
#include "video_core/renderer_vulkan/transfer/vk_staging_buffer_pool.h"

namespace {

using VideoCore::MemoryUsage;
using Vulkan::StagingBufferPool;
using Vulkan::StagingBufferRef;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kKiB = 1ull << 10;

class StagingBufferPoolTest : public VulkanTest::RuntimeTest {
protected:
    // The pool that runtime->TickStagingPool() advances, so requests made here age with those
    // calls.
    StagingBufferPool& Pool() { return runtime->GetStagingPool(); }
    // Ranges are half open: [0, 4) and [4, 8) do not overlap. An empty range strictly inside
    // another does count as overlapping, so callers that allow size 0 must filter it out first.
    static bool Overlap(const StagingBufferRef& a, const StagingBufferRef& b) {
        return a.buffer == b.buffer && a.offset < b.offset + b.size && b.offset < a.offset + a.size;
    }
};

// The value is read as MiB and divided by the 16 MiB ring size, rounding down: 100 / 16 gives 6
// and 15 / 16 gives 0. Leading digits are enough, so "48MB" gives 3, while text without a number
// and negative values give 0. A null pointer means the switch is unset and yields the default of
// 32.
TEST(StagingKeepCount, FromTheSwitchValue) {
    const struct {
        const char* value;
        uint64_t keep;
    } cases[] = {{nullptr, 32}, {"512", 32}, {"100", 6},  {"16", 1},  {"15", 0},
                 {"abc", 0},    {"", 0},     {"-16", 0},  {"48MB", 3}};
    for (const auto& c : cases) {
        // The failure message replaces null by a word, since a null C string must not be streamed.
        EXPECT_EQ(StagingBufferPool::KeepCountFromValue(c.value), c.keep)
            << (c.value ? c.value : "unset");
    }
}

// Read at construction: eight upload rings filled once are trimmed down to
// what the switch keeps once they stayed idle long enough.
TEST_F(StagingBufferPoolTest, TheKeepSwitchDecidesHowManyIdleRingsSurvive) {
    const struct {
        const char* value;
        uint64_t keep;
    } cases[] = {{"100", 6}, {"15", 0}, {"abc", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        // Set just before the constructor and removed right after it, so that neither the next row
        // nor a later test inherits the value.
        setenv("DUSKREND_STAGING_KEEP_MB", c.value, 1);
        StagingBufferPool pool(*instance, *scheduler);
        unsetenv("DUSKREND_STAGING_KEEP_MB");
        EXPECT_EQ(pool.KeepCount(), c.keep);
        for (int i = 0; i < 8; ++i) {
            // Each request is as large as a ring, so none can share and eight requests make eight
            // rings.
            pool.Request(16 * kMiB, MemoryUsage::HostUncached);
        }
        // Trimming also requires that the GPU has passed the rings' ticks; without this the idle
        // count alone would release nothing.
        scheduler->Finish();
        ASSERT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 8u);
        // Runs kIdleTicks - 1 times, one short of the limit, so that the single Tick after the
        // check is the one that trims. Writing i + 1 on the left avoids subtracting from an
        // unsigned value.
        for (uint64_t i = 0; i + 1 < StagingBufferPool::kIdleTicks; ++i) {
            pool.Tick();
        }
        EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 8u) << "not idle long enough";
        pool.Tick();
        EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), c.keep);
    }
}

TEST_F(StagingBufferPoolTest, RequestsGoWhereTheirSizeAndDeferralSay) {
    VulkanTest::ObjectNameRecorder names;
    // A request that is not deferred and is at most 16 MiB comes from a ring; a larger or deferred
    // one gets a dedicated buffer, rounded up to a granule that grows with the size. So 100 KiB
    // becomes 2 x 64 = 128 KiB, and 16 MiB plus a byte becomes 5 x 4 = 20 MiB. The order of the
    // rows matters: the first ring row of a usage is the one that finds its list empty and has the
    // ring's name checked.
    const struct {
        const char* name;
        uint64_t size;
        MemoryUsage usage;
        bool deferred;
        bool dedicated;
        uint64_t buffer_size;
    } cases[] = {
        {"a small upload", 4 * kKiB, MemoryUsage::HostUncached, false, false, 16 * kMiB},
        {"the first HostCached request creates its list", 4 * kKiB, MemoryUsage::HostCached,
         false, false, 16 * kMiB},
        {"exactly 16 MiB", 16 * kMiB, MemoryUsage::DeviceLocal, false, false, 16 * kMiB},
        {"16 MiB and a byte: granule 4 MiB", 16 * kMiB + 1, MemoryUsage::DeviceLocal, false, true,
         20 * kMiB},
        {"deferred 100 KiB: granule 64 KiB", 100 * kKiB, MemoryUsage::HostCached, true, true,
         128 * kKiB},
        {"deferred 1 MiB and a byte: granule 256 KiB", kMiB + 1, MemoryUsage::HostUncached, true,
         true, kMiB + 256 * kKiB},
        {"deferred 0 bytes still get a granule", 0, MemoryUsage::HostCached, true, true, 64 * kKiB},
        {"0 bytes not deferred come from a ring", 0, MemoryUsage::HostUncached, false, false,
         16 * kMiB},
        {"the runtime's 128 MiB scratch", 128 * kMiB, MemoryUsage::DeviceLocal, false, true,
         128 * kMiB},
    };
    // No staging memory before the first request.
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostUncached), 0u);
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostCached), 0u);
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::DeviceLocal), 0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both counts are taken before the request, because earlier rows leave their buffers in
        // the same pool.
        const size_t pooled = Pool().PooledCount(c.usage);
        const size_t dedicated = Pool().DedicatedCount(c.usage);
        const StagingBufferRef ref = Pool().Request(c.size, c.usage, 0, c.deferred);
        ASSERT_NE(ref.buffer, nullptr);
        EXPECT_EQ(ref.size, c.size);
        EXPECT_EQ(ref.usage, c.usage);
        EXPECT_EQ(ref.buffer->SizeBytes(), c.buffer_size);
        EXPECT_EQ(ref.buffer->Usage(), c.usage);
        // Device-local memory is handed out without a mapping; the two host usages must have one.
        EXPECT_EQ(ref.mapped_data == nullptr, c.usage == MemoryUsage::DeviceLocal);
        if (ref.mapped_data) {
            // The pointer already includes the offset, so a caller must not add it again.
            EXPECT_EQ(ref.mapped_data, ref.buffer->MappedData().data() + ref.offset);
        }
        // The bool adds 0 or 1: a ring request must leave the dedicated count as it was.
        EXPECT_EQ(Pool().DedicatedCount(c.usage), dedicated + c.dedicated);
        if (c.dedicated) {
            EXPECT_EQ(ref.offset, 0u);
            EXPECT_THAT(names.NamesOf(ref.buffer->Handle()),
                        testing::ElementsAre("StagingBufferPool:Dedicated"));
        } else if (pooled == 0) {
            // The usage had no ring before, so this request made its first; 0x1000000 in the name
            // is 16 MiB.
            EXPECT_EQ(Pool().PooledCount(c.usage), 1u);
            EXPECT_THAT(names.NamesOf(ref.buffer->Handle()),
                        testing::Contains(fmt::format("StreamBuffer({}):0x1000000",
                                                      VideoCore::NameOf(c.usage))));
        }
    }
}

TEST_F(StagingBufferPoolTest, ReleasedDeferredBuffersAreReusedAtSimilarSizesOnceTheGpuPassed) {
    const StagingBufferRef first = Pool().Request(100 * kKiB, MemoryUsage::HostCached, 0, true);
    ASSERT_EQ(first.buffer->SizeBytes(), 128 * kKiB);
    // Held: neither reused nor released, however long.
    scheduler->Finish();
    // Runs kIdleTicks + 1 times, one more than the limit, with the GPU already done, so being held
    // is the one thing that keeps the buffer alive.
    for (uint64_t i = 0; i <= StagingBufferPool::kIdleTicks; ++i) {
        runtime->TickStagingPool();
    }
    EXPECT_EQ(Pool().DedicatedCount(MemoryUsage::HostCached), 1u);
    const StagingBufferRef other = Pool().Request(100 * kKiB, MemoryUsage::HostCached, 0, true);
    EXPECT_NE(other.buffer, first.buffer);
    // Freed and then finished before `first` is freed, so that the next request finds one buffer
    // ready and one still waiting for the GPU.
    Pool().FreeDeferred(other);
    scheduler->Finish();
    // Released, but the GPU has not passed the release's tick yet.
    Pool().FreeDeferred(first);
    const StagingBufferRef busy = Pool().Request(100 * kKiB, MemoryUsage::HostCached, 0, true);
    EXPECT_NE(busy.buffer, first.buffer);
    EXPECT_EQ(busy.buffer, other.buffer);
    // From here on both 128 KiB buffers are free and passed by the GPU, which is the state the
    // table starts from.
    Pool().FreeDeferred(busy);
    scheduler->Finish();

    // A free buffer may exceed the request by a quarter, or be as large as the request's own
    // rounded size if that is more. 90 KiB takes 128 KiB because it would round to that, although
    // a quarter more is just 112.5 KiB. 60 KiB stops at 75 KiB, so 128 is too wasteful and a new
    // 64 KiB buffer is made.
    const struct {
        uint64_t size;
        bool reuses; // the first buffer: the smallest free fit, first among equals
        uint64_t new_size;
    } cases[] = {
        {90 * kKiB, true, 0},            // acceptable up to 128 KiB
        {120 * kKiB, true, 0},           // up to 150 KiB
        {128 * kKiB, true, 0},           // up to 160 KiB
        {60 * kKiB, false, 64 * kKiB},   // up to 75 KiB
        {200 * kKiB, false, 256 * kKiB}, // larger than both
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const StagingBufferRef ref = Pool().Request(c.size, MemoryUsage::HostCached, 0, true);
        EXPECT_EQ(ref.buffer == first.buffer, c.reuses);
        if (!c.reuses) {
            EXPECT_NE(ref.buffer, other.buffer);
            EXPECT_EQ(ref.buffer->SizeBytes(), c.new_size);
        }
        // Released and finished after each row, so the next one again finds every buffer free.
        Pool().FreeDeferred(ref);
        scheduler->Finish();
    }
}

TEST_F(StagingBufferPoolTest, FreeDeferredOfWhatIsNotHeldStops) {
    const StagingBufferRef held = Pool().Request(100 * kKiB, MemoryUsage::HostCached, 0, true);
    Pool().FreeDeferred(held);
    // A second release of the same buffer. The death test runs in a child process, so the parent's
    // pool stays as it was for the cases below.
    EXPECT_DEATH(Pool().FreeDeferred(held), "FreeDeferred on an allocation that is not held");
    // Ring memory is not held by its caller, so it has nothing to give back, even at a size that
    // was just used for a deferred request.
    const StagingBufferRef pooled = Pool().Request(100 * kKiB, MemoryUsage::HostCached);
    EXPECT_DEATH(Pool().FreeDeferred(pooled), "FreeDeferred on an allocation that is not held");
    // The buffer is held, but under HostCached; the usage in the reference takes part in the
    // lookup, so a changed one finds nothing.
    StagingBufferRef wrong_usage = Pool().Request(100 * kKiB, MemoryUsage::HostCached, 0, true);
    wrong_usage.usage = MemoryUsage::HostUncached;
    EXPECT_DEATH(Pool().FreeDeferred(wrong_usage), "FreeDeferred on an allocation that is not held");
}

// Eight busy upload rings make a ninth; trimming it (or another) keeps the
// round robin on the same ring, or restarts it when its ring goes.
TEST_F(StagingBufferPoolTest, ANinthBusyRingIsCreatedAndTrimmedWithTheCursorRule) {
    for (const bool ninth_used_late : {true, false}) {
        SCOPED_TRACE(ninth_used_late ? "the ninth ring used late" : "nothing used late");
        // Keeps 8 rings, so with nine there is exactly one too many and a single trim decides
        // where the cursor ends up.
        StagingBufferPool pool(*instance, *scheduler, 8);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(pool.Request(16 * kMiB, MemoryUsage::HostUncached).offset, 0u);
            // The cursor follows the ring that served the last request: 0 for the first, 7 for the
            // eighth.
            EXPECT_EQ(pool.Cursor(MemoryUsage::HostUncached), static_cast<uint64_t>(i));
        }
        ASSERT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 8u);
        // The eight rings are full and no tick has been finished, so even 1 MiB fits nowhere and
        // ring 8 is added.
        const StagingBufferRef ninth = pool.Request(kMiB, MemoryUsage::HostUncached);
        ASSERT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 9u);
        EXPECT_EQ(pool.Cursor(MemoryUsage::HostUncached), 8u);
        for (uint64_t i = 0; i + 1 < StagingBufferPool::kIdleTicks; ++i) {
            pool.Tick();
        }
        // With the GPU done, the request starts at the cursor and finds room in the ninth ring.
        // That resets its idle time one Tick before the limit, while rings 0 to 7 go on ageing.
        if (ninth_used_late) {
            scheduler->Finish();
            EXPECT_EQ(pool.Request(kMiB, MemoryUsage::HostUncached).buffer, ninth.buffer);
        }
        pool.Tick();
        if (!ninth_used_late) {
            EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 9u)
                << "the GPU has not reached the rings' last commits";
            scheduler->Finish();
            // The idle limit was reached one Tick ago; as soon as the GPU has caught up, the next
            // Tick trims. This time the ninth ring goes, and since the cursor stood on it, it
            // restarts at 0.
            pool.Tick();
        }
        EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 8u);
        if (ninth_used_late) {
            // Ring 7 went; the cursor moved down with the ninth ring.
            EXPECT_EQ(pool.Cursor(MemoryUsage::HostUncached), 7u);
            // The index fell from 8 to 7, but it must still name the same buffer.
            EXPECT_EQ(pool.CursorStream(MemoryUsage::HostUncached), ninth.buffer);
        } else {
            EXPECT_EQ(pool.Cursor(MemoryUsage::HostUncached), 0u);
        }
        // The local pool is destroyed at the end of the round, so pending ticks on its rings are
        // finished first.
        scheduler->Finish();
    }
}

TEST_F(StagingBufferPoolTest, SmallRequestsShareBuffersAndWaitForTheGpuBeforeReuse) {
    // Two pooled buffers' worth in one tick: none of it may be handed out twice.
    std::vector<StagingBufferRef> first;
    for (int i = 0; i < 8; ++i) {
        first.push_back(Pool().Request(4 * kMiB, MemoryUsage::HostCached));
    }
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostCached), 2u);
    EXPECT_EQ(first[0].buffer, first[3].buffer) << "four requests fill one 16 MiB buffer";
    // Each pair is compared once; j starts past i, so a request is not compared with itself.
    for (size_t i = 0; i < first.size(); ++i) {
        for (size_t j = i + 1; j < first.size(); ++j) {
            EXPECT_FALSE(Overlap(first[i], first[j])) << i << " and " << j;
        }
    }
    // The GPU has not passed this tick: a further request grows the list.
    Pool().Request(kMiB, MemoryUsage::HostCached);
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostCached), 3u);
    scheduler->Finish();
    // Now it has: old memory comes back and the list stays as it is.
    std::vector<StagingBufferRef> again;
    // One overlap is enough: the third ring still has 15 MiB that were not handed out before, so
    // some of the eight requests may land on fresh memory.
    bool reused = false;
    for (int i = 0; i < 8; ++i) {
        again.push_back(Pool().Request(4 * kMiB, MemoryUsage::HostCached));
        for (const StagingBufferRef& old : first) {
            reused = reused || Overlap(again.back(), old);
        }
        // Stops before the last element, which is the new request itself.
        for (size_t j = 0; j + 1 < again.size(); ++j) {
            EXPECT_FALSE(Overlap(again.back(), again[j])) << i << " and " << j;
        }
    }
    EXPECT_TRUE(reused);
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostCached), 3u);
}

// A ring that has wrapped ends at its oldest request the GPU may still use.
TEST_F(StagingBufferPoolTest, AWrappedBufferStopsAtItsOldestLiveRequest) {
    // Takes [0, 8 MiB) in the current tick; the second request takes [8, 14 MiB) in the next one.
    const StagingBufferRef first = Pool().Request(8 * kMiB, MemoryUsage::HostCached);
    // Read before the flush, which moves the scheduler on to the next tick.
    const uint64_t first_tick = scheduler->CurrentTick();
    Vulkan::SubmitInfo info{};
    scheduler->Flush(info);
    const StagingBufferRef second = Pool().Request(6 * kMiB, MemoryUsage::HostCached);
    ASSERT_EQ(second.buffer, first.buffer);
    ASSERT_EQ(second.offset, 8 * kMiB);
    // Waits for the first tick alone. Finish would submit and complete the second request's tick
    // too, and then nothing would stop the wrapped ring.
    scheduler->GetMasterSemaphore()->Wait(first_tick);
    // The first request's space is free again; the second's is not.
    const StagingBufferRef wrapped = Pool().Request(6 * kMiB, MemoryUsage::HostCached);
    EXPECT_EQ(wrapped.buffer, first.buffer);
    EXPECT_EQ(wrapped.offset, 0u);
    // From 6 MiB this would end one byte past 8 MiB, where the live second request begins, so
    // another ring is made.
    const StagingBufferRef past = Pool().Request(2 * kMiB + 1, MemoryUsage::HostCached);
    EXPECT_NE(past.buffer, first.buffer) << "it would reach into the second request";
    EXPECT_EQ(Pool().PooledCount(MemoryUsage::HostCached), 2u);
    // 2 MiB would end exactly at 8 MiB in the old ring; it may also come from the new one, so the
    // check is limited to the overlap.
    const StagingBufferRef fits = Pool().Request(2 * kMiB, MemoryUsage::HostCached);
    EXPECT_FALSE(Overlap(fits, second));
}

TEST_F(StagingBufferPoolTest, OffsetsHonourTheAlignment) {
    // 0 asks for no alignment and must not be used as a divisor; 48 shows that powers of two are
    // not required.
    for (const uint64_t alignment : {0ull, 1ull, 16ull, 256ull, 48ull, 4096ull}) {
        // Moves the head by an odd amount, so that the aligned request does not simply start on a
        // boundary by chance.
        Pool().Request(100, MemoryUsage::HostCached);
        const StagingBufferRef ref = Pool().Request(64, MemoryUsage::HostCached, alignment);
        if (alignment) {
            EXPECT_EQ(ref.offset % alignment, 0u) << alignment;
        }
        const StagingBufferRef base = Pool().Request(0, MemoryUsage::HostCached, 0);
        // Pointer minus offset is the start of the mapping, which must be equal for two requests
        // from one ring. The sizes here are far too small to fill it and move to another.
        EXPECT_EQ(ref.mapped_data - ref.offset, base.mapped_data - base.offset)
            << "the mapping points at the offset";
    }
}

TEST_F(StagingBufferPoolTest, TicksFreeIdleBuffersOnlyOnceTheGpuPassedThem) {
    // 17 MiB is more than a ring holds, so this is a dedicated buffer.
    Pool().Request(17 * kMiB, MemoryUsage::DeviceLocal);
    for (uint64_t i = 0; i < StagingBufferPool::kIdleTicks; ++i) {
        runtime->TickStagingPool();
    }
    EXPECT_EQ(Pool().DedicatedCount(MemoryUsage::DeviceLocal), 1u)
        << "the GPU has not passed the request's tick";
    scheduler->Finish();
    // The idle time counted on while the GPU was behind, so one Tick is enough now; the full limit
    // does not start over.
    runtime->TickStagingPool();
    EXPECT_EQ(Pool().DedicatedCount(MemoryUsage::DeviceLocal), 0u);

    // Used again just before the limit: kept.
    Pool().Request(17 * kMiB, MemoryUsage::DeviceLocal);
    scheduler->Finish();
    // With the GPU already done the limit is exact: kIdleTicks - 1 ticks keep the buffer and the
    // next one frees it.
    for (uint64_t i = 0; i + 1 < StagingBufferPool::kIdleTicks; ++i) {
        runtime->TickStagingPool();
    }
    EXPECT_EQ(Pool().DedicatedCount(MemoryUsage::DeviceLocal), 1u);
    runtime->TickStagingPool();
    EXPECT_EQ(Pool().DedicatedCount(MemoryUsage::DeviceLocal), 0u);
}

// Rings the GPU may still read are never trimmed; idle ones go down to the keep count.
TEST_F(StagingBufferPoolTest, IdlePooledBuffersAreTrimmedDownToTheKeepCount) {
    // While the GPU is behind, 8 rings stay whatever the keep count; afterwards just that many
    // remain.
    const struct {
        uint64_t keep;
        size_t while_busy, after;
    } cases[] = {{0, 8, 0}, {1, 8, 1}, {5, 8, 5}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        StagingBufferPool pool(*instance, *scheduler, c.keep);
        for (int i = 0; i < 8; ++i) {
            pool.Request(16 * kMiB, MemoryUsage::HostUncached);
        }
        ASSERT_EQ(pool.PooledCount(MemoryUsage::HostUncached), 8u);
        for (uint64_t i = 0; i < StagingBufferPool::kIdleTicks; ++i) {
            pool.Tick();
        }
        EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), c.while_busy);
        scheduler->Finish();
        // A single Tick removes the whole surplus, for example all 8 rings when the keep count is
        // 0. The request that follows then has to create a new one.
        pool.Tick();
        EXPECT_EQ(pool.PooledCount(MemoryUsage::HostUncached), c.after);
        // What is left still serves requests.
        EXPECT_NE(pool.Request(kMiB, MemoryUsage::HostUncached).mapped_data, nullptr);
        scheduler->Finish();
    }
}

// Bytes written through a pooled mapping reach the GPU and come back through
// another: the mapping and the offset name the same memory.
TEST_F(StagingBufferPoolTest, MappedMemoryRoundTripsThroughTheGpu) {
    constexpr uint64_t kBytes = 64 * kKiB;
    Pool().Request(100, MemoryUsage::HostUncached); // not at offset 0
    const StagingBufferRef upload = Pool().Request(kBytes, MemoryUsage::HostUncached, 256);
    // The device buffer sits between the two copies, so the bytes really pass through memory the
    // host has no pointer to.
    const StagingBufferRef device = Pool().Request(kBytes, MemoryUsage::DeviceLocal, 256);
    Pool().Request(100, MemoryUsage::HostCached);
    const StagingBufferRef download = Pool().Request(kBytes, MemoryUsage::HostCached, 256);
    std::vector<uint32_t> words(kBytes / 4);
    for (size_t i = 0; i < words.size(); ++i) {
        // The multiplier is odd, so the 16384 words are all different and a copy from or to a
        // wrong offset shows up in the comparison.
        words[i] = static_cast<uint32_t>(i * 0x9E3779B9u);
    }
    std::memcpy(upload.mapped_data, words.data(), kBytes);
    const vk::BufferCopy in{.srcOffset = upload.offset, .dstOffset = device.offset, .size = kBytes};
    const vk::BufferCopy out{.srcOffset = device.offset, .dstOffset = download.offset,
                             .size = kBytes};
    // Each copy uses the offsets of its two references; leaving one out would move bytes of a
    // neighbouring request instead.
    runtime->CopyBuffer(upload.buffer, device.buffer, {&in, 1});
    runtime->CopyBuffer(device.buffer, download.buffer, {&out, 1});
    // The download's mapping may be read once this has returned, not before.
    FinishForHost();
    std::vector<uint32_t> back(words.size());
    std::memcpy(back.data(), download.mapped_data, kBytes);
    EXPECT_EQ(back, words);
}

// Random sizes, alignments, usages and submissions: memory is never handed
// out again while GPU work of the tick that requested it may still run.
TEST_F(StagingBufferPoolTest, RandomRequestsNeverShareMemoryTheGpuMayStillUse) {
    struct Given {
        StagingBufferRef ref;
        // The scheduler tick in which the memory was requested; the memory is live until the GPU
        // has passed it.
        uint64_t tick;
    };
    // A fixed seed, so a failing request number can be reproduced.
    std::mt19937_64 random(0x5EEDu);
    std::vector<Given> given;
    Vulkan::Semaphore& semaphore = *scheduler->GetMasterSemaphore();
    const MemoryUsage usages[] = {MemoryUsage::DeviceLocal, MemoryUsage::HostUncached,
                                  MemoryUsage::HostCached};
    for (int i = 0; i < 3000; ++i) {
        // About 70 of 100 requests are below 64 KiB, 27 below 6 MiB and 3 start at 16 MiB, which
        // brings in dedicated buffers without letting them dominate.
        const uint32_t pick = random() % 100;
        uint64_t size = pick < 70 ? random() % (64 * kKiB) : random() % (6 * kMiB);
        if (pick >= 97) {
            size = 16 * kMiB + random() % kMiB;
        }
        // A quarter ask for no alignment; the others use a power of two from 1 to 4096.
        const uint64_t alignment = (random() % 4 == 0) ? 0 : uint64_t{1} << (random() % 13);
        const bool deferred = random() % 50 == 0;
        const MemoryUsage usage = usages[random() % 3];
        const uint64_t tick = scheduler->CurrentTick();
        const StagingBufferRef ref = Pool().Request(size, usage, alignment, deferred);
        ASSERT_NE(ref.buffer, nullptr);
        ASSERT_EQ(ref.size, size);
        if (alignment) {
            ASSERT_EQ(ref.offset % alignment, 0u) << "request " << i;
        }
        ASSERT_EQ(ref.mapped_data == nullptr, usage == MemoryUsage::DeviceLocal);
        // Read after the request, because the request may itself learn of GPU progress and reuse
        // memory on that ground. An older value would report such reuse as an error.
        const uint64_t gpu = semaphore.KnownGpuTick();
        for (const Given& old : given) {
            // Empty ranges are left out, since Overlap counts one that lies inside another range.
            if (old.tick > gpu && size && old.ref.size) {
                ASSERT_FALSE(Overlap(ref, old.ref))
                    << "request " << i << " of " << size << " bytes at " << ref.offset
                    << " meets one of tick " << old.tick << "; the GPU is at " << gpu;
            }
        }
        // Done after the comparison; entries the GPU has passed can no longer clash, and dropping
        // them keeps the list short.
        std::erase_if(given, [gpu](const Given& old) { return old.tick <= gpu; });
        given.push_back({ref, tick});
        if (deferred) {
            // The entry stays in `given`: release does not shorten the protection, which lasts
            // until the tick is passed.
            Pool().FreeDeferred(ref); // reusable from here on as if it had not been deferred
        }
        // About 5 of 100 steps submit and 1 waits for the GPU, so many requests share a tick and
        // the rings see both pending and finished work.
        const uint32_t step = random() % 100;
        if (step < 5) {
            Vulkan::SubmitInfo info{};
            scheduler->Flush(info);
            runtime->TickStagingPool();
        } else if (step < 6) {
            scheduler->Finish();
            runtime->TickStagingPool();
        }
    }
}

TEST_F(StagingBufferPoolTest, StreamAndSparseMemoryIsRefused) {
    // These usages have no list in the pool; the request must stop the process rather than return
    // an empty reference.
    for (const MemoryUsage usage : {MemoryUsage::Stream, MemoryUsage::Sparse}) {
        EXPECT_DEATH(Pool().Request(64, usage),
                     fmt::format("Staging memory of usage {} is not handed out",
                                 VideoCore::NameOf(usage)));
    }
}

} // namespace
