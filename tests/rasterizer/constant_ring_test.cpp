// The constant ring on lavapipe: placement at the end of the 32 MiB buffer, release of space by
// fence records as scripted GPU ticks complete, the record queue's limits, and the scheduler's
// own ring whose bytes a recorded copy reads.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <source_location>
#include <vector>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "tests/vulkan/runtime_fixture.h"
#include "video_core/buffer_cache/buffer.h"
#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_constant_ring.h"

namespace {

using Vulkan::ConstantRing;

constexpr uint64_t kRingMiB = 1ull << 20;
constexpr uint64_t kRing = ConstantRing::kSize;

class RingTicks final : public VideoCore::TickSource {
public:
    uint64_t CurrentTick() const override { return current; }
    uint64_t KnownGpuTick() const override { return known; }
    void Refresh() override {
        ++refreshes;
        known = gpu;
    }
    void WaitTick(uint64_t, std::source_location) override { ADD_FAILURE() << "the ring waited"; }

    uint64_t current = 1;
    uint64_t gpu = 0;
    uint64_t known = 0;
    uint64_t refreshes = 0;
};

class ConstantRingTest : public VulkanTest::RuntimeTest {
protected:
    std::unique_ptr<ConstantRing> MakeRing(VideoCore::MemoryUsage usage) {
        return std::make_unique<ConstantRing>(
            std::make_unique<VideoCore::Buffer>(*instance, 0, kRing, usage, "test ring"), ticks);
    }
    std::unique_ptr<ConstantRing> MakeRing() { return MakeRing(VideoCore::MemoryUsage::Stream); }
    static std::optional<uint64_t> Offset(ConstantRing& ring, uint64_t size, uint64_t align) {
        const auto reservation = ring.Reserve(size, align);
        if (!reservation) {
            return std::nullopt;
        }
        EXPECT_EQ(reservation->data, ring.GetBuffer().MappedData().data() + reservation->offset);
        return reservation->offset;
    }

    RingTicks ticks;
};

// A reservation ending exactly at 32 MiB stays in place; one byte more starts the next lap,
// which needs the space the GPU has finished with. The first 32 MiB need no fence record.
TEST_F(ConstantRingTest, AReservationThatWouldCrossTheEndStartsTheNextLap) {
    struct Case {
        uint64_t size;
        uint64_t offset;
        uint64_t write_position;
    };
    const Case cases[] = {{256, kRing - 256, kRing}, {257, 0, kRing + 257}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        ticks = {};
        auto ring = MakeRing();
        EXPECT_EQ(Offset(*ring, kRing - 320, 256), 0u);
        ring->NoteUse(ring->WritePosition());
        EXPECT_EQ(Offset(*ring, 64, 64), kRing - 320);
        ticks.current = 2;
        ring->NoteUse(ring->WritePosition()); // pushes {32 MiB - 320, tick 1}
        EXPECT_EQ(ticks.refreshes, 0u);
        ticks.gpu = 1;
        EXPECT_EQ(Offset(*ring, c.size, 64), c.offset);
        EXPECT_EQ(ring->WritePosition(), c.write_position);
        EXPECT_EQ(ticks.refreshes, c.offset == 0 ? 1u : 0u);
    }
}

TEST_F(ConstantRingTest, WithTheGpuBehindReserveAnswersNothingUntilTheTicksComplete) {
    auto ring = MakeRing();
    for (uint64_t draw = 0; draw < 4; ++draw) {
        ticks.current = draw + 1;
        EXPECT_EQ(Offset(*ring, 8 * kRingMiB, 256), draw * 8 * kRingMiB);
        ring->NoteUse(ring->WritePosition());
    }
    EXPECT_EQ(ticks.refreshes, 0u);
    EXPECT_EQ(ring->QueuedRecords(),
              (std::vector<ConstantRing::FenceRecord>{
                  {8 * kRingMiB, 1}, {16 * kRingMiB, 2}, {24 * kRingMiB, 3}}));
    ticks.current = 5;
    EXPECT_EQ(Offset(*ring, 8 * kRingMiB, 256), std::nullopt);
    EXPECT_EQ(ticks.refreshes, 1u);
    EXPECT_EQ(ring->WritePosition(), kRing); // a refusal takes nothing
    ticks.gpu = 1;
    EXPECT_EQ(Offset(*ring, 8 * kRingMiB, 256), 0u);
    EXPECT_EQ(ring->ReleasedPosition(), 8 * kRingMiB);
    EXPECT_EQ(Offset(*ring, 8 * kRingMiB, 256), std::nullopt);
    ticks.gpu = 3; // both later records at once
    EXPECT_EQ(Offset(*ring, 8 * kRingMiB, 256), 8 * kRingMiB);
    EXPECT_EQ(ring->ReleasedPosition(), 24 * kRingMiB);
    EXPECT_TRUE(ring->QueuedRecords().empty());
    // Larger than the whole ring never fits.
    EXPECT_EQ(Offset(*ring, kRing + 1, 1), std::nullopt);
}

// Draws noted within one tick push nothing; the first note of a new tick pushes the position
// noted before it, with that note's tick.
TEST_F(ConstantRingTest, NotesPushOneRecordPerTick) {
    auto ring = MakeRing();
    struct Step {
        uint64_t tick;
        uint64_t position;
        std::vector<ConstantRing::FenceRecord> queued;
    };
    const Step steps[] = {
        {1, 100, {}},
        {1, 200, {}},
        {2, 300, {{200, 1}}},
        {2, 400, {{200, 1}}},
        {2, 400, {{200, 1}}}, // the same position: nothing
        {3, 500, {{200, 1}, {400, 2}}},
        {4, 500, {{200, 1}, {400, 2}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.position);
        ticks.current = step.tick;
        ring->NoteUse(step.position);
        EXPECT_EQ(ring->QueuedRecords(), step.queued);
    }
}

// With all 1024 records queued further notes are dropped; once the GPU has caught up the ring
// releases up to the newest record and later notes push again.
TEST_F(ConstantRingTest, AFullRecordQueueDropsNotes) {
    auto ring = MakeRing();
    constexpr uint64_t kNotes = 1100;
    for (uint64_t i = 1; i <= kNotes; ++i) {
        ticks.current = i;
        ring->NoteUse(i * 64);
    }
    const auto queued = ring->QueuedRecords();
    ASSERT_EQ(queued.size(), ConstantRing::kFenceRecords);
    EXPECT_EQ(queued.front(), (ConstantRing::FenceRecord{64, 1}));
    EXPECT_EQ(queued.back(), (ConstantRing::FenceRecord{1024 * 64, 1024}));
    EXPECT_EQ(ring->DroppedNotes(), kNotes - 1025);

    EXPECT_EQ(Offset(*ring, kRing, 1), 0u);
    ticks.gpu = kNotes;
    EXPECT_EQ(Offset(*ring, 64, 1), 0u); // every record popped at once
    EXPECT_EQ(ring->ReleasedPosition(), 1024 * 64);
    EXPECT_TRUE(ring->QueuedRecords().empty());
    ticks.current = kNotes + 1;
    ring->NoteUse(kRing + 64);
    EXPECT_EQ(ring->QueuedRecords(),
              (std::vector<ConstantRing::FenceRecord>{{kNotes * 64, kNotes}}));
}

// Past the early lap a reservation starts the next lap as soon as the GPU is known to have read
// the lap's first bytes (without asking the device); while it has not, the lap goes on. The
// head meets pages made resident ahead of it, and the ring's resident pages stay those of the
// early lap.
TEST_F(ConstantRingTest, AnEarlyLapKeepsTheCopiesOnPagesWrittenBefore) {
    constexpr uint64_t kDraw = 64 * 1024;
    constexpr uint64_t kEarly = ConstantRing::kEarlyLap;
    auto ring = MakeRing();
    const uint8_t* base = ring->GetBuffer().MappedData().data();
    const auto resident_below = [&](uint64_t end) {
        std::vector<unsigned char> bits(end / 4096);
        EXPECT_EQ(mincore(const_cast<uint8_t*>(base), end, bits.data()), 0);
        return static_cast<uint64_t>(
                   std::find_if(bits.begin(), bits.end(), [](unsigned char b) { return !(b & 1); }) -
                   bits.begin()) *
               4096;
    };
    const auto count_resident = [&] {
        std::vector<unsigned char> bits(kRing / 4096);
        EXPECT_EQ(mincore(const_cast<uint8_t*>(base), kRing, bits.data()), 0);
        return static_cast<uint64_t>(
                   std::count_if(bits.begin(), bits.end(), [](unsigned char b) { return b & 1; })) *
               4096;
    };
    uint64_t tick = 1;
    // The GPU behind: the first lap goes 2 early laps far.
    for (uint64_t draw = 0; draw < 2 * kEarly / kDraw; ++draw) {
        ticks.current = tick++;
        ASSERT_EQ(Offset(*ring, kDraw, 256), draw * kDraw);
        EXPECT_GE(resident_below(4 * kEarly), draw * kDraw + kDraw + ConstantRing::kPagesAhead);
        ring->NoteUse(ring->WritePosition());
    }
    EXPECT_EQ(ticks.refreshes, 0u);
    // Known to have read the first draw: the next reservation starts lap 1.
    ticks.known = ticks.gpu = 1;
    ticks.current = tick++;
    EXPECT_EQ(Offset(*ring, kDraw, 256), 0u);
    EXPECT_EQ(ring->WritePosition(), kRing + kDraw);
    ring->NoteUse(ring->WritePosition());
    // A GPU a tick behind: every later lap ends at the early lap, with no device query.
    for (uint64_t draw = 1; draw < 6 * kEarly / kDraw; ++draw) {
        ticks.known = ticks.gpu = ticks.current - 1;
        ticks.current = tick++;
        const auto offset = Offset(*ring, kDraw, 256);
        ASSERT_TRUE(offset);
        EXPECT_LT(*offset, kEarly);
        std::memset(ring->GetBuffer().MappedData().data() + *offset, 0x7E, kDraw);
        ring->NoteUse(ring->WritePosition());
    }
    EXPECT_EQ(ticks.refreshes, 0u);
    EXPECT_GE(ring->WritePosition(), 6 * kRing);
    EXPECT_LE(count_resident(), 2 * kEarly + 2 * ConstantRing::kPagesAhead);
}

// A lap that ended early leaves the rest of the ring free: once the GPU has passed that lap's
// end, the next lap goes on past it while the GPU has read none of the new lap.
TEST_F(ConstantRingTest, TheLapAfterAnEarlyEndGoesPastWhereThatLapEnded) {
    constexpr uint64_t kDraw = 64 * 1024;
    constexpr uint64_t kEarly = ConstantRing::kEarlyLap;
    auto ring = MakeRing();
    uint64_t tick = 1;
    for (uint64_t draw = 0; draw < 2 * kEarly / kDraw; ++draw) {
        ticks.current = tick++;
        ASSERT_EQ(Offset(*ring, kDraw, 256), draw * kDraw);
        ring->NoteUse(ring->WritePosition());
    }
    const uint64_t last_of_lap_zero = tick - 1;
    ticks.known = ticks.gpu = 1;
    ticks.current = tick++;
    ASSERT_EQ(Offset(*ring, kDraw, 256), 0u); // lap 1 starts early
    ring->NoteUse(ring->WritePosition());
    ticks.known = ticks.gpu = last_of_lap_zero;
    for (uint64_t draw = 1; draw < 3 * kEarly / kDraw; ++draw) {
        SCOPED_TRACE(draw);
        ticks.current = tick++;
        EXPECT_EQ(Offset(*ring, kDraw, 256), draw * kDraw);
        ring->NoteUse(ring->WritePosition());
    }
}

TEST_F(ConstantRingTest, ABufferThatIsNotHostMappedStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(MakeRing(VideoCore::MemoryUsage::DeviceLocal), testing::ExitedWithCode(23),
                "STOP: GPU library assertion failed");
}

// The scheduler's ring: bytes written through a reservation are what the GPU reads at its offset,
// and space comes back once the scheduler's ticks have completed.
TEST_F(ConstantRingTest, TheSchedulersRingIsReadByTheGpuAndReleasedByItsTicks) {
    ConstantRing ring(*instance, *scheduler);
    auto target = MakeBuffer(4096);
    std::vector<uint64_t> offsets;
    for (uint32_t draw = 0; draw < 4; ++draw) {
        const auto reservation = ring.Reserve(1024, 256);
        ASSERT_TRUE(reservation);
        std::vector<uint32_t> words(256);
        for (uint32_t i = 0; i < 256; ++i) {
            words[i] = draw * 0x10000 + i;
        }
        std::memcpy(reservation->data, words.data(), 1024);
        ring.GetBuffer().Flush(reservation->offset, 1024);
        offsets.push_back(reservation->offset);
        const vk::Buffer source = ring.GetBuffer().Handle();
        const vk::Buffer destination = target->Handle();
        const vk::BufferCopy region{reservation->offset, draw * 1024ull, 1024};
        scheduler->Record(
            [=](vk::CommandBuffer cmd) { cmd.copyBuffer(source, destination, region); });
        ring.NoteUse(ring.WritePosition());
        Vulkan::SubmitInfo submit;
        scheduler->Flush(submit);
    }
    EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 1024, 2048, 3072}));
    FinishForHost();
    const auto words = Words(*target);
    for (uint32_t draw = 0; draw < 4; ++draw) {
        for (uint32_t i = 0; i < 256; i += 85) {
            EXPECT_EQ(words[draw * 256 + i], draw * 0x10000 + i);
        }
    }
    // Fill the rest of the lap, then the next lap reuses what the finished ticks read.
    ASSERT_TRUE(ring.Reserve(kRing - ring.WritePosition(), 1));
    ring.NoteUse(ring.WritePosition());
    scheduler->Finish();
    const auto again = ring.Reserve(1024, 256);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->offset, 0u);
}

} // namespace
