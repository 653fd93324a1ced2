// The compute-queue exports with the real command processor and no rasterizer: the mapping's
// refusals as one precedence table, the first vqid and its read pointer, the doorbell's pieces
// over a sequence of offsets, the calls that are logged and ignored, and the retire wait.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/libraries/gnmdriver/gnmdriver_compute_queues.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/gnmdriver_state.h"
#include "core/libraries/gnmdriver/gnmdriver_submit.h"
#include "core/platform/interrupt_table.h"
#include "runtime/memory/gpu_access.h"
#include "tests/support/gpu_log_capture.h"
#include "tests/video_core/command_processor_fixture.h"

namespace compute_queue_exports_test {

namespace G = Libraries::GnmDriver;
using CommandProcessorTesting::CommandProcessorTest;
using CommandProcessorTesting::SpinUntil;
using TestSupport::GpuLogCapture;

// A type-2 PM4 packet is a single dword, so a ring full of them can be cut at any offset and each
// piece still starts and ends on a packet boundary.
constexpr uint32_t kFiller = 0x80000000;
// Upper bound for waits that should succeed, so reaching it is a failure. It is no measure of how
// long the work takes.
constexpr auto kDeadline = std::chrono::seconds(10);

// A piece as {vqid, offset in dwords from the ring base, length}.
struct Piece {
    uint32_t vqid;
    int64_t offset;
    size_t length;
    bool operator==(const Piece&) const = default;
};
// The observer runs during a doorbell call, and some tests ring from another thread while the test
// thread takes the pieces.
std::mutex g_pieces_mutex;
std::vector<Piece> g_pieces;
// Set in SetUp before any doorbell rings and only read afterwards, so it needs no lock.
uint64_t g_ring_base = 0;

// Offsets are counted from the first ring even for pieces of another one. A ring at arena offset
// 0x6000 thus starts at (0x6000 - 0x4000) / 4 = 2048 dwords.
void RecordPiece(uint32_t vqid, std::span<const uint32_t> piece) {
    std::scoped_lock lock{g_pieces_mutex};
    g_pieces.push_back(
        {vqid, reinterpret_cast<const uint32_t*>(piece.data()) -
                   reinterpret_cast<const uint32_t*>(g_ring_base),
         piece.size()});
}
// Empties the list as it returns it, so each expectation sees only what was submitted since the
// previous call.
std::vector<Piece> TakePieces() {
    std::scoped_lock lock{g_pieces_mutex};
    return std::exchange(g_pieces, {});
}

// Only its address matters: it is the key under which the idle handler is registered and later
// removed.
const int kIdleOwner = 0;

class GnmComputeQueueExports : public CommandProcessorTest {
protected:
    static constexpr uint64_t kRing = 0x4000; // 1024 dwords
    static constexpr uint32_t kRingDwords = 1024;
    // Arena offset of the dword that receives the read pointer, well clear of the ring at 0x4000
    // to 0x5000.
    static constexpr uint64_t kReadPtr = 0x300;

    void SetUp() override {
        CommandProcessorTest::SetUp();
        unsetenv("DUSKREND_WORK_RETIRED");
        // Each test gets a fresh command processor, and with it no ring mapped by an earlier one.
        G::command_processor = std::make_unique<AmdGpu::Liverpool>();
        Platform::InterruptTable::Instance().Register(Platform::InterruptId::GpuIdle, G::OnGpuIdle,
                                                      &kIdleOwner);
        G::ResetSubmissionStateForTesting();
        G::ResetComputeQueuesForTesting();
        G::SetAscSubmitObserverForTesting(RecordPiece);
        // Fillers: every piece the command processor walks only moves the read pointer.
        for (uint32_t i = 0; i < kRingDwords; ++i) {
            std::memcpy(Arena(kRing + 4 * i), &kFiller, 4);
        }
        g_ring_base = At(kRing);
        // The list is global to the process, so pieces left over from an earlier test are dropped
        // here.
        TakePieces();
    }
    // The observer goes first so that nothing done during the teardown is recorded. The handler is
    // removed with the same owner pointer it was registered with, and the base fixture's teardown
    // runs last.
    void TearDown() override {
        G::SetAscSubmitObserverForTesting(nullptr);
        G::ReleaseGpuObjects();
        Platform::InterruptTable::Instance().Unregister(Platform::InterruptId::GpuIdle,
                                                        &kIdleOwner);
        G::ResetSubmissionStateForTesting();
        G::ResetComputeQueuesForTesting();
        CommandProcessorTest::TearDown();
    }

    // Gives the new vqid on success and an error code on refusal. Mapping the same pipe and queue
    // again is accepted and takes another vqid, which the test that fills all 56 relies on.
    int32_t MapRing(uint32_t pipe = 0) {
        return G::sceGnmMapComputeQueue(pipe, 0, At(kRing), kRingDwords, At(kReadPtr));
    }
    // Waits until the command processor has walked every piece.
    void WaitWalked() {
        AmdGpu::Liverpool& lp = *G::command_processor;
        // Both conditions are asked for: an empty queue alone does not show that the last piece
        // has been walked to its end, and idleness alone does not show that nothing is waiting.
        ASSERT_TRUE(SpinUntil(
            [&] { return lp.queued_submissions.load() == 0 && lp.idle.load() != 0; }, kDeadline));
    }
};

TEST_F(GnmComputeQueueExports, MappingRefusalsInTheirOrder) {
    struct Row {
        const char* name;
        uint32_t pipe;
        uint32_t queue;
        int64_t base;     // arena offset; negative: the unmapped address
        uint32_t size;
        int64_t read_ptr; // arena offset; negative: the unmapped address
        int32_t result;
    };
    // The first row has every argument wrong, and each following step corrects the one just
    // reported, so the expected code shows which check comes first. Pipe 6 and queue 7 are the
    // last valid ones. A ring of 2048 dwords at 0xF000 runs 0x2000 bytes to 0x11000, so it starts
    // inside mapped memory and ends outside it.
    const Row rows[] = {
        {"pipe 7 first", 7, 8, 0x110, 0, 0x301, G::kMapErrorPipe},
        {"queue 8", 6, 8, 0x110, 0, 0x301, G::kMapErrorQueue},
        {"base 0x110", 6, 7, 0x110, 0, 0x301, G::kMapErrorRingBase},
        {"size 0", 6, 7, kRing, 0, 0x301, G::kMapErrorRingSize},
        {"size 96", 6, 7, kRing, 96, 0x301, G::kMapErrorRingSize},
        {"odd read pointer", 6, 7, kRing, 1024, 0x301, G::kMapErrorReadPointer},
        // Outside mapped memory.
        {"ring unmapped", 0, 0, -1, 1024, 0x300, G::kMapErrorRingBase},
        {"ring past the mapping", 0, 0, 0xF000, 2048, 0x300, G::kMapErrorRingBase},
        {"read pointer unmapped", 0, 0, kRing, 1024, -1, G::kMapErrorReadPointer},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The unmapped address is only known at run time, so the table marks it with a negative
        // offset.
        const uint64_t base = row.base < 0 ? Unmapped() : At(row.base);
        const uint64_t read_ptr = row.read_ptr < 0 ? Unmapped() : At(row.read_ptr);
        EXPECT_EQ(G::sceGnmMapComputeQueue(row.pipe, row.queue, base, row.size, read_ptr),
                  row.result);
    }
    // None of them took a queue.
    EXPECT_EQ(MapRing(), 1);
}

TEST_F(GnmComputeQueueExports, FirstMappingIsVqidOneWithItsReadPointerZeroed) {
    const uint32_t stale = 0xDEAD;
    // A value that is not zero beforehand, so that the zero read afterwards must come from the
    // mapping.
    std::memcpy(Arena(kReadPtr), &stale, 4);
    EXPECT_EQ(G::sceGnmMapComputeQueue(6, 7, At(kRing), kRingDwords, At(kReadPtr)), 1);
    EXPECT_EQ(Word(kReadPtr), 0u);
    // The variant with a priority draws from the same vqids and so gets 2. The ring size reaches
    // the command processor in dwords, unchanged.
    EXPECT_EQ(G::sceGnmMapComputeQueueWithPriority(0, 0, At(kRing), 256, At(0x310), 5), 2);
    EXPECT_EQ(G::command_processor->MappedAscRing(2)->size_dw, 256u);
}

// The command processor moves the read pointer: memory the GPU may not write is refused; memory
// only the GPU may write is written through the section's view, at the mapping and by the walk.
TEST_F(GnmComputeQueueExports, TheReadPointerLiesWhereTheGpuMayWrite) {
    // The GPU may read this block but not write it, which is enough to refuse it as the home of a
    // read pointer.
    const uint64_t read_only = MapBlock(0, kProtCpuRead | kProtGpuRead);
    const uint64_t gpu_written = MapBlock(1, kProtCpuRead | kProtGpuRead | kProtGpuWrite);
    const uint32_t stale = 0xDEAD;
    // The CPU has no write access to this block, so the stale value is put there by the
    // guest-memory helper and not by a plain store.
    ASSERT_TRUE(write_guest_memory(gpu_written, &stale, 4));
    {
        GpuLogCapture capture{nullptr};
        EXPECT_EQ(G::sceGnmMapComputeQueue(0, 0, At(kRing), kRingDwords, read_only),
                  G::kMapErrorReadPointer);
        // The refusal leaves exactly one line in the log.
        EXPECT_EQ(GpuLogCapture::Take().size(), 1u);
    }
    // Still vqid 1, so the refused mapping before it used none up.
    ASSERT_EQ(G::sceGnmMapComputeQueue(0, 0, At(kRing), kRingDwords, gpu_written), 1);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(gpu_written), 0u);
    G::sceGnmDingDong(1, 16);
    WaitWalked();
    // Sixteen filler dwords were handed on and walked, so the read pointer stands at 16.
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(gpu_written), 16u);
}

TEST_F(GnmComputeQueueExports, DoorbellsSubmitTheNewlyWrittenPartInRingOrder) {
    struct Step {
        uint32_t next;
        std::vector<Piece> pieces;
    };
    struct Sequence {
        const char* name;
        std::vector<Step> steps;
        uint32_t read_pointer; // after the command processor walked every piece
    };
    // A doorbell names where the written part now ends. From 100, a second 100 adds nothing, and
    // 40 means the writer wrapped: 924 dwords up to the end at 1024, then 40 from the start. An
    // offset of 0 after 300 hands on the remaining 724, and a further 0 adds nothing. Offsets 1024
    // and 0 name the same place, so 8 after a full ring begins at 0.
    const Sequence sequences[] = {
        {"100, 100, 40",
         {{100, {{1, 0, 100}}}, {100, {}}, {40, {{1, 100, 924}, {1, 0, 40}}}},
         40},
        {"300 then 0", {{300, {{1, 0, 300}}}, {0, {{1, 300, 724}}}, {0, {}}}, 0},
        {"the whole ring", {{1024, {{1, 0, 1024}}}, {8, {{1, 0, 8}}}}, 8},
    };
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        // Every sequence ends with an unmap, so the next one gets vqid 1 again with its offset at
        // the start.
        ASSERT_EQ(MapRing(), 1);
        for (const Step& step : sequence.steps) {
            SCOPED_TRACE(step.next);
            G::sceGnmDingDong(1, step.next);
            EXPECT_EQ(TakePieces(), step.pieces);
        }
        // The walk runs apart from the doorbell call, so the read pointer is only settled after
        // this wait, and the ring is not unmapped before then.
        WaitWalked();
        EXPECT_EQ(Word(kReadPtr), sequence.read_pointer);
        EXPECT_EQ(G::sceGnmUnmapComputeQueue(1), 0);
    }
}

TEST_F(GnmComputeQueueExports, DoorbellForWorkloadIsTheDoorbell) {
    ASSERT_EQ(MapRing(), 1);
    // The workload argument is arbitrary: the piece is the one a plain doorbell would give.
    G::sceGnmDingDongForWorkload(1, 16, 0x1234);
    EXPECT_EQ(TakePieces(), (std::vector<Piece>{{1, 0, 16}}));
}

TEST_F(GnmComputeQueueExports, BadCallsAreLoggedAndIgnored) {
    ASSERT_EQ(MapRing(), 1);
    // Moves the ring to 100 first, so the doorbell at the end can show whether a refused call
    // changed the offset.
    G::sceGnmDingDong(1, 100);
    TakePieces();
    struct Row {
        const char* name;
        std::function<void()> call;
        const char* line;
    };
    // The bad offset is 1025 because 1024, the full ring, is valid. The unmap calls report success
    // although they do nothing, so the log line is their only trace.
    const Row rows[] = {
        {"doorbell of a vqid never mapped", [] { G::sceGnmDingDong(5, 10); },
         "vqid 5 names no mapped compute ring"},
        {"doorbell above 56", [] { G::sceGnmDingDong(57, 10); },
         "vqid 57 names no mapped compute ring"},
        {"offset past the ring", [] { G::sceGnmDingDong(1, 1025); },
         "offset 1025 lies past the 1024-dword ring of vqid 1"},
        {"unmap of a vqid never mapped", [] { EXPECT_EQ(G::sceGnmUnmapComputeQueue(9), 0); },
         "vqid 9 names no mapped compute ring"},
        {"unmap of vqid 0", [] { EXPECT_EQ(G::sceGnmUnmapComputeQueue(0), 0); },
         "vqid 0 names no mapped compute ring"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new capture for each row keeps its single line apart from those of the other rows.
        GpuLogCapture capture{nullptr};
        row.call();
        const auto lines = GpuLogCapture::Take();
        ASSERT_EQ(lines.size(), 1u);
        // The log names the function already: the message does not repeat it.
        EXPECT_EQ(lines[0].message, std::string(row.line) + "; ignored");
        EXPECT_TRUE(TakePieces().empty());
    }
    // The ring's offset did not move: the next doorbell goes on from 100.
    G::sceGnmDingDong(1, 120);
    // The part from 100 to 120 is 20 dwords long. Had one of the refused calls moved the offset,
    // start or length would differ.
    EXPECT_EQ(TakePieces(), (std::vector<Piece>{{1, 100, 20}}));

    // Unmapped twice: the second is logged; a doorbell after the unmap submits nothing.
    EXPECT_EQ(G::sceGnmUnmapComputeQueue(1), 0);
    {
        GpuLogCapture capture{nullptr};
        EXPECT_EQ(G::sceGnmUnmapComputeQueue(1), 0);
        G::sceGnmDingDong(1, 130);
        // One line from the second unmap and one from the doorbell that follows it.
        EXPECT_EQ(GpuLogCapture::Take().size(), 2u);
    }
    EXPECT_TRUE(TakePieces().empty());
}

TEST_F(GnmComputeQueueExports, RemappedVqidStartsAtTheRingsBeginning) {
    ASSERT_EQ(MapRing(), 1);
    G::sceGnmDingDong(1, 100);
    // The first mapping's piece is walked before the ring goes away, so it cannot move the read
    // pointer after the second mapping has zeroed it.
    WaitWalked();
    EXPECT_EQ(G::sceGnmUnmapComputeQueue(1), 0);
    ASSERT_EQ(MapRing(), 1);
    EXPECT_EQ(Word(kReadPtr), 0u);
    // Drops the piece of the first mapping, so the comparison below sees only the new one.
    TakePieces();
    G::sceGnmDingDong(1, 50);
    EXPECT_EQ(TakePieces(), (std::vector<Piece>{{1, 0, 50}}));
}

TEST_F(GnmComputeQueueExports, FiftySeventhMappingIsRefused) {
    for (int32_t vqid = 1; vqid <= 56; ++vqid) {
        // Queues are numbered upwards from 1 in the order they are taken, even though all of them
        // share one ring.
        ASSERT_EQ(MapRing(), vqid);
    }
    EXPECT_EQ(MapRing(), G::kMapErrorNoQueue);
    EXPECT_EQ(G::sceGnmUnmapComputeQueue(30), 0);
    // 30 is the only vqid free at this point, so the mapping must reuse it.
    EXPECT_EQ(MapRing(), 30);
}

TEST_F(GnmComputeQueueExports, DoorbellWaitsForTheRetireAndVqidZeroDoesNothing) {
    ASSERT_EQ(MapRing(), 1);
    // Sets by hand the flag that holds doorbells back, so the wait can be tested without a frame
    // being submitted.
    G::retire_pending.store(true);
    // vqid 0 neither waits nor submits.
    auto zero = std::async(std::launch::async, [] { G::sceGnmDingDong(0, 10); });
    // launch::async gives the call a thread of its own; a deferred call would never become ready
    // here.
    ASSERT_EQ(zero.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(TakePieces().empty());

    auto held = std::async(std::launch::async, [] { G::sceGnmDingDong(1, 10); });
    // A timeout is the expected result here: the doorbell is still blocked after 100 ms and has
    // handed on nothing.
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_TRUE(TakePieces().empty());
    // Calls the idle handler directly in place of an interrupt. It has to run before the future
    // goes out of scope, because the destructor of a future from std::async waits for its thread.
    G::OnGpuIdle(Platform::InterruptId::GpuIdle);
    ASSERT_EQ(held.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(TakePieces(), (std::vector<Piece>{{1, 0, 10}}));
}

// Random doorbells on two rings, bad ones among them: every piece lies inside its ring and starts
// where the ring's previous piece ended, wrapping at the ring's end, and the command processor
// walks every dword handed on.
TEST_F(GnmComputeQueueExports, RandomDoorbellsHandOnEachRingInOrder) {
    // The first ring ends at 0x5000, so the two rings do not overlap.
    constexpr uint64_t kSecondRing = 0x6000;
    constexpr uint32_t kSecondDwords = 256;
    for (uint32_t i = 0; i < kSecondDwords; ++i) {
        std::memcpy(Arena(kSecondRing + 4 * i), &kFiller, 4);
    }
    ASSERT_EQ(MapRing(), 1);
    ASSERT_EQ(G::sceGnmMapComputeQueue(1, 0, At(kSecondRing), kSecondDwords, At(0x310)), 2);
    // 2048 dwords, taken off below to turn an offset from the first ring into one from the second.
    const int64_t second_from_first = (kSecondRing - kRing) / 4;
    // Indexed by vqid. Entry 0 is a placeholder, since the numbering starts at 1.
    const uint32_t sizes[3] = {0, kRingDwords, kSecondDwords};
    uint64_t handed[3] = {};
    uint32_t end[3] = {};
    // A fixed seed makes every run ring the same doorbells, so a failing call number can be
    // reproduced.
    std::mt19937 random(102);
    GpuLogCapture capture{"critical"}; // the refused doorbells' lines
    for (int call = 0; call < 2000; ++call) {
        const uint32_t vqid = 1 + random() % 3; // 3 names no ring
        const uint32_t size = vqid < 3 ? sizes[vqid] : 64;
        // Goes up to size + 2, so the full ring is tried as well as two offsets past it: 1024 is
        // valid, 1025 and 1026 are refused.
        const uint32_t next = random() % (size + 3);
        G::sceGnmDingDong(vqid, next);
        for (const Piece& piece : TakePieces()) {
            ASSERT_LT(piece.vqid, 3u);
            const int64_t offset =
                piece.offset - (piece.vqid == 2 ? second_from_first : int64_t{0});
            ASSERT_GE(offset, 0) << call;
            ASSERT_LE(offset + static_cast<int64_t>(piece.length), sizes[piece.vqid]) << call;
            // The previous piece may have ended exactly at the ring's end. An end of 1024 becomes
            // 0 here, which is where the next piece must start.
            ASSERT_EQ(offset, end[piece.vqid] % sizes[piece.vqid]) << call;
            end[piece.vqid] = static_cast<uint32_t>(offset + piece.length);
            handed[piece.vqid] += piece.length;
        }
    }
    WaitWalked();
    // The sum covers many laps of the ring, while the read pointer stays within one, so only the
    // remainder can be compared.
    EXPECT_EQ(Word(kReadPtr), handed[1] % kRingDwords);
    EXPECT_EQ(Word(0x310), handed[2] % kSecondDwords);
}

} // namespace compute_queue_exports_test
