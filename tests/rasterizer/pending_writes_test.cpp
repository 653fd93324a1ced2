// The pending GPU-write list: merging of touching ranges, the bounds that reject queries without
// a scan, records done by the pipe's executed position whether pruned or not, the pruning on
// every 64th query, and notes whose sequence is settled after their draw's packet.
#include <vector>

#include <gtest/gtest.h>

#include "video_core/renderer_vulkan/rasterizer/vk_rasterizer_gpu_writes.h"

namespace {

using Vulkan::PendingGpuWrites;
using Record = PendingGpuWrites::Record;

struct Note {
    uint64_t address;
    uint64_t size;
    uint64_t sequence;
};

struct MergeRow {
    const char* name;
    std::vector<Note> notes;
    std::vector<Record> records;
};

TEST(PendingGpuWritesTest, NotesMergeWithTheFirstRecordTheyTouchOrOverlap) {
    const MergeRow rows[] = {
        {"touching ranges merge with the later sequence",
         {{0x1000, 0x1000, 5}, {0x2000, 0x1000, 9}},
         {{0x1000, 0x3000, 9}}},
        {"touching from below",
         {{0x2000, 0x1000, 5}, {0x1000, 0x1000, 9}},
         {{0x1000, 0x3000, 9}}},
        {"a gap keeps two records", {{0x1000, 0x1000, 5}, {0x2001, 0x10, 9}},
         {{0x1000, 0x2000, 5}, {0x2001, 0x2011, 9}}},
        {"inside an older record", {{0x1000, 0x1000, 5}, {0x1800, 8, 7}},
         {{0x1000, 0x2000, 7}}},
        {"a size of 0 notes nothing", {{0x1000, 0, 5}}, {}},
    };
    for (const MergeRow& row : rows) {
        SCOPED_TRACE(row.name);
        PendingGpuWrites writes;
        for (const Note& note : row.notes) {
            writes.Note(note.address, note.size, note.sequence);
        }
        EXPECT_EQ(writes.Records(), row.records);
    }
}

TEST(PendingGpuWritesTest, QueriesOutsideTheBoundsOrDoneRecordsAreNotPending) {
    PendingGpuWrites writes;
    EXPECT_FALSE(writes.IsPending(0x1000, 4, 0));
    writes.Note(0x1000, 0x1000, 640);
    writes.Note(0x8000, 0x100, 1280);
    EXPECT_EQ(writes.LowestBegin(), 0x1000u);
    EXPECT_EQ(writes.HighestEnd(), 0x8100u);
    const struct {
        uint64_t address;
        uint64_t size;
        uint64_t executed;
        bool pending;
    } rows[] = {
        {0x0, 0x1000, 0, false},     // ends where the lowest record begins
        {0x8100, 4, 0, false},       // begins at the highest end
        {0x0, 0x1001, 0, true},      // one byte of the first record
        {0x1FFF, 1, 639, true},      // the pipe has not reached the note
        {0x1FFF, 1, 640, false},     // it has: done though still listed
        {0x4000, 0x100, 0, false},   // between the records
        {0x80FF, 1, 1000, true},     // the second record is still queued
        {0x80FF, 1, 5000, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(writes.IsPending(row.address, row.size, row.executed), row.pending)
            << std::hex << row.address << " +" << row.size << " at " << std::dec << row.executed;
    }
    EXPECT_EQ(writes.Records().size(), 2u) << "pruned before the 64th query";
}

// A queued DMA's destination is excluded until the pipe executed its packet; the 64th query
// that passes the bounds drops what is done and narrows the bounds.
TEST(PendingGpuWritesTest, EverySixtyFourthQueryPrunesWhatThePipeExecuted) {
    PendingGpuWrites writes;
    writes.Note(0x1000, 0x100, 100); // the DMA's destination
    writes.Note(0x9000, 0x100, 300);
    for (int query = 1; query < 64; ++query) {
        EXPECT_FALSE(writes.IsPending(0x1000, 0x10, 200));
    }
    // Queries rejected by the bounds are not counted.
    EXPECT_FALSE(writes.IsPending(0x20000, 4, 200));
    EXPECT_EQ(writes.Records().size(), 2u);
    EXPECT_TRUE(writes.IsPending(0x9000, 4, 200)); // the 64th
    EXPECT_EQ(writes.Records(), (std::vector<Record>{{0x9000, 0x9100, 300}}));
    EXPECT_EQ(writes.LowestBegin(), 0x9000u);
    EXPECT_EQ(writes.HighestEnd(), 0x9100u);
    for (int query = 0; query < 64; ++query) {
        writes.IsPending(0x9000, 4, 300);
    }
    EXPECT_TRUE(writes.Records().empty());
    EXPECT_EQ(writes.LowestBegin(), UINT64_MAX);
    EXPECT_EQ(writes.HighestEnd(), 0u);
    EXPECT_FALSE(writes.IsPending(0x9000, 4, 0));
}

// A draw's own written buffer is noted before its packet exists: unsettled, it stays pending
// whatever the pipe executed, and after settling it lasts until that packet has run.
TEST(PendingGpuWritesTest, AnUnsettledNoteLastsUntilItsPacketRan) {
    PendingGpuWrites writes;
    writes.Note(0x4000, 0x100, 64); // an earlier DMA
    writes.Note(0x4100, 0x40, PendingGpuWrites::kUnsettled);
    EXPECT_TRUE(writes.IsPending(0x4000, 4, 1 << 20)) << "merged into the unsettled record";
    EXPECT_TRUE(writes.IsPending(0x4120, 4, 1 << 20));
    writes.Settle(192); // the write position after the draw's packet
    EXPECT_EQ(writes.Records(), (std::vector<Record>{{0x4000, 0x4140, 192}}));
    EXPECT_TRUE(writes.IsPending(0x4120, 4, 128)) << "the packets before the draw ran";
    EXPECT_FALSE(writes.IsPending(0x4120, 4, 192));
    writes.Note(0x7000, 4, 256);
    writes.Settle(512); // nothing unsettled: settled records keep their sequences
    EXPECT_EQ(writes.Records().back().sequence, 256u);
}

} // namespace
