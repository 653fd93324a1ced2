// Random sequences of queued copies, resolves, cancels, queries and GPU progress over the
// deferred readback queue, with requests anywhere in the 64-bit address space (fault addresses
// and sizes come from outside): built with AddressSanitizer and UndefinedBehaviorSanitizer, and
// checked against a model: the pending byte count, the limits, every copy written at most once and
// in queue order, as many unwritten as cancelled, every staging buffer returned once, every page
// watch released.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "tests/video_core/page_manager_fixture.h"
#include "video_core/texture_cache/image_readbacks.h"
#include "video_core/texture_cache/texture_cache.h"

namespace {

using VideoCore::ImageReadbacks;
using VideoCore::ReadbackSource;

// Model copies start from 4 GiB upward, so the low and the topmost addresses that
// PickRequestAddress also produces hit no queued copy, while its default case lands among them.
constexpr uint64_t kBase = 1ull << 32;
constexpr uint64_t kSpan = 256ull << 20;
constexpr uint32_t kSeed = 0x75;
constexpr int kSequences = 400;
constexpr int kSteps = 300;

struct Copy {
    uint64_t address = 0;
    uint64_t size = 0;
    bool cancelled = false;
    // Counters, not flags, so that a second write or a second return of the same buffer shows up
    // as 2 and fails the check after the step.
    int writes = 0;
    int frees = 0;
};

// Staging pointers name copies (never dereferenced); the GPU reaches ticks when told.
class ModelDevice : public VideoCore::ReadbackDevice {
public:
    // Borrowed from the test, which owns the map and must keep it alive while the queue can still
    // call the device.
    std::map<const uint8_t*, Copy>* copies = nullptr;
    // The tick now being recorded. Reached ticks stay below it, so with 1 here and 0 below the GPU
    // starts with nothing outstanding.
    uint64_t current = 1;
    uint64_t known = 0;
    uint64_t reached = 0;
    uint64_t last_written = 0;
    bool order_kept = true;

    uint64_t CurrentTick() override { return current; }
    uint64_t KnownGpuTick() override { return known; }
    void RefreshGpuTick() override { known = std::max(known, reached); }
    // The current tick completes and a new one opens, so work recorded afterwards is pending
    // again. With current 5 this leaves reached and known at 5 and current at 6.
    void Finish(std::source_location) override {
        reached = known = current;
        ++current;
    }
    void WaitTick(uint64_t tick, std::source_location) override {
        // Waiting for a tick that is still being recorded has to submit it first. Moving current
        // to tick + 1 keeps reached below current.
        if (tick >= current) {
            current = tick + 1;
        }
        reached = std::max(reached, tick);
        known = std::max(known, tick);
    }
    // The staging pointer is the copy's id and at() throws for one the test never handed out.
    // Address and size must come back exactly as they were admitted.
    void WriteBack(uint64_t address, const Vulkan::StagingBufferRef& staging,
                   uint64_t size) override {
        Copy& copy = copies->at(staging.mapped_data);
        EXPECT_EQ(copy.address, address);
        EXPECT_EQ(copy.size, size);
        const auto id = reinterpret_cast<uint64_t>(staging.mapped_data);
        // Ids grow in admission order, so a strictly larger id on each write means queue order.
        // Cancelled copies leave gaps, which is fine. Once false, the flag stays false.
        order_kept = order_kept && id > last_written;
        last_written = id;
        ++copy.writes;
    }
    void FreeStaging(const Vulkan::StagingBufferRef& staging) override {
        ++copies->at(staging.mapped_data).frees;
    }
    // Runs the work inline, so its effects are visible to the model before the queue call returns.
    void RunOnGpuThread(Common::UniqueFunction<void> work) override { work(); }
    uint64_t NowNs() override { return 0; }
};

// A third of the picks are edges: zero, one byte either side of a page, the 64 MiB limit and one
// past it, and the largest 64-bit value. The rest stay below 1 MiB so that many copies fit in the
// queue together.
uint64_t PickSize(std::mt19937_64& random) {
    static constexpr uint64_t kEdges[] = {0,     1,     4095,          4096,          4097,
                                          65536, 65537, 64ull << 20,   (64ull << 20) + 1,
                                          ~0ull, 8};
    return random() % 3 == 0 ? kEdges[random() % std::size(kEdges)] : random() % (1 << 20);
}

uint64_t PickRequestAddress(std::mt19937_64& random) {
    switch (random() % 5) {
    case 0:
        return random();
    case 1:
        // Within the last 64 KiB of the address space, so adding even a moderate size wraps past
        // zero.
        return ~0ull - random() % 0x10000;
    case 2:
        return random() % 0x10000;
    // Covers two of the five values, so about 40% of requests fall where copies really are.
    default:
        return kBase + random() % kSpan;
    }
}

TEST(ReadbackQueueFuzz, RandomSequencesKeepTheQueuesPromises) {
    std::mt19937_64 random(kSeed);
    const auto start = std::chrono::steady_clock::now();
    for (int sequence = 0; sequence < kSequences; ++sequence) {
        // Checked between sequences only, so a slow sanitizer build runs fewer sequences but
        // finishes each one it starts.
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(60)) {
            break;
        }
        SCOPED_TRACE(sequence);
        std::map<const uint8_t*, Copy> copies;
        ModelDevice device;
        device.copies = &copies;
        // Tracks twice the span that start addresses use: a copy starting at the very end of kSpan
        // is shorter than 96 MiB and so still lies inside the range.
        page_manager_test::Fixture pages(VideoCore::TrackedRange{kBase, 2 * kSpan});
        const bool stale = random() % 2;
        ImageReadbacks readbacks(device, &pages.manager, {.deferred = true, .stale = stale});
        // Starts at 1 so that no staging pointer is null and the first write already exceeds
        // last_written, which is 0.
        uint64_t next_id = 1;
        for (int step = 0; step < kSteps; ++step) {
            switch (random() % 8) {
            case 0:
            case 1: {
                // Downloads come from registered images: below the registry's limit.
                uint64_t size = PickSize(random) % (96ull << 20);
                // The modulo leaves the sizes at the 64 MiB limit unchanged and folds the largest
                // 64-bit value to 64 MiB - 1.
                const uint64_t address = kBase + random() % kSpan;
                const auto* id = reinterpret_cast<const uint8_t*>(next_id++);
                // Recorded before the queue sees the copy: a callback during admission looks the
                // pointer up with at() and would throw if the entry were missing.
                copies[id] = Copy{address, size};
                // One hold covers both calls, so the room made is still there when the copy is
                // admitted. Resolve, Cancel and FinishAll are called without this lock.
                std::scoped_lock lock{readbacks.Mutex()};
                readbacks.MakeRoom(size);
                readbacks.Admit({address, size,
                                 Vulkan::StagingBufferRef{nullptr, 0, size,
                                                          const_cast<uint8_t*>(id),
                                                          VideoCore::MemoryUsage::HostCached}},
                                {address, 1, 1, 32, 37});
                break;
            }
            case 2:
                readbacks.Resolve(PickRequestAddress(random), PickSize(random), random() % 2,
                                  static_cast<ReadbackSource>(random() % 16));
                break;
            case 3:
                readbacks.Cancel(PickRequestAddress(random), PickSize(random), random() % 2);
                break;
            case 4:
                (void)readbacks.IsPending(PickRequestAddress(random), PickSize(random));
                (void)readbacks.Generation();
                break;
            case 5:
                // Advances the GPU by 0 to 2 ticks, capped below the tick still being recorded:
                // with current 5 and reached 3, a step of 2 gives 4. The queue learns of it only
                // through RefreshGpuTick or a wait.
                device.reached = std::min(device.current - 1, device.reached + random() % 3);
                break;
            default: {
                std::scoped_lock lock{readbacks.Mutex()};
                readbacks.Retire();
                break;
            }
            }
            // Recounted from scratch after each step. A copy counts until its staging buffer is
            // returned, even if it was already written or cancelled.
            uint64_t pending = 0;
            for (const auto& [id, copy] : copies) {
                ASSERT_LE(copy.writes, 1);
                ASSERT_LE(copy.frees, 1);
                if (copy.frees == 0) {
                    pending += copy.size;
                }
            }
            ASSERT_EQ(readbacks.PendingBytes(), pending);
            // A copy of 64 MiB + 1 can be drawn above, so it must be finished before admission
            // returns.
            ASSERT_LE(pending, 64ull << 20);
            ASSERT_LE(readbacks.QueueSize(), 64u);
        }
        readbacks.FinishAll();
        const ImageReadbacks::Counters counters = readbacks.GetCounters();
        uint64_t written = 0;
        for (const auto& [id, copy] : copies) {
            ASSERT_EQ(copy.frees, 1);
            written += copy.writes;
        }
        // Every copy ends written or cancelled; synchronous completions are not counted.
        EXPECT_EQ(copies.size() - written, counters.canceled);
        EXPECT_LE(counters.completed, written);
        // Each queued copy is counted as either completed or cancelled, not both and not neither.
        EXPECT_EQ(counters.completed + counters.canceled, counters.queued);
        EXPECT_TRUE(device.order_kept);
        // Every watch was released: no page of the range stays protected.
        std::lock_guard lock(pages.impl->mutex);
        // Replaying the calls in order leaves the latest permission for each page, since a later
        // call overwrites an earlier one.
        std::map<uint64_t, int> last;
        for (const page_manager_test::ProtectCall& call : pages.impl->calls) {
            // The end is rounded up so that a partly covered last page counts: address 0x1000 with
            // size 0x1001 visits pages 1 and 2.
            for (uint64_t page = call.address >> 12; page < (call.address + call.size + 4095) >> 12;
                 ++page) {
                last[page] = call.permission;
            }
        }
        for (const auto& [page, permission] : last) {
            ASSERT_EQ(permission, 3) << std::hex << (page << 12);
        }
    }
}

} // namespace
