// The compute rings and the constant engine: pieces of a ring walked task by task on the test
// thread (carried packets, read pointers, compute registers, dispatches, DMA patches, release
// labels), the ring table's slots, waits interleaving with graphics on the real thread, the
// constant RAM and the counters, and the packets that stop the process.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/gpu_log_capture.h"
#include "tests/video_core/command_processor_fixture.h"

namespace CommandProcessorTesting {
namespace {

using Platform::InterruptId;
using Platform::InterruptTable;
using TestSupport::GpuLogCapture;
using Task = Liverpool::Task;

// Tests here make a task and resume it by hand instead of submitting it, so they can inspect
// memory, registers and the read pointer between two resumes. Labels and results sit low in the
// arena (from 0x100), nested buffers from 0x1000 to 0x3000, and ring words from 0x4000.
class ComputeQueueTest : public CommandProcessorTest {
protected:
    static constexpr uint64_t kRing = 0x4000;    // 16 KiB: rings of up to 4096 dwords
    static constexpr uint64_t kReadPtr = 0x300;
    // Begins where the largest ring at kRing ends: 0x4000 + 4096 * 4 = 0x8000, so the two rings do
    // not overlap.
    static constexpr uint64_t kOtherRing = 0x8000;

    // Answers the one-based vqid, or 0 when the table is full. Repeated calls name the same ring
    // words and the same read pointer, so several slots may share one piece of memory; tests that
    // map twice rely on that.
    uint32_t MapRing(Liverpool& lp, uint32_t size_dw, uint32_t pipe = 0) {
        return lp.MapAscQueue(At(kRing), At(kReadPtr), size_dw, pipe);
    }
    // `ring` is a byte offset into the arena, while the pointer returned is indexed in dwords.
    uint32_t* RingWords(uint64_t ring = kRing) {
        return reinterpret_cast<uint32_t*>(Arena(ring));
    }
    // Lays `words` into a ring of `size_dw` dwords from dword `at`, wrapping at its end.
    void WriteRing(uint32_t size_dw, uint32_t at, const std::vector<uint32_t>& words) {
        for (size_t i = 0; i < words.size(); ++i) {
            // The modulo sends the tail to the front: with size 256 and `at` 250, words 0-5 land
            // on 250-255 and word 6 on dword 0.
            RingWords()[(at + i) % size_dw] = words[i];
        }
    }
    // A piece is contiguous and does not wrap. Data that crosses the ring's end must be handed
    // over as two pieces, as two doorbells would do it.
    std::span<const uint32_t> Piece(uint32_t offset, uint32_t length, uint64_t ring = kRing) {
        return {RingWords(ring) + offset, length};
    }
    // Runs one piece of vqid's ring until it finishes or has been resumed `resumes` times.
    bool RunPiece(Liverpool& lp, uint32_t vqid, std::span<const uint32_t> piece,
                  int resumes = 1) {
        // ProcessCompute takes a zero-based queue index while vqids count from one, hence the
        // subtraction.
        Task task = Liverpool::ProcessCompute(lp, piece, vqid - 1);
        // Finished() is asked before each resume, so a task that has ended is not resumed again.
        for (int i = 0; i < resumes && !task.Finished(); ++i) {
            task.Resume();
        }
        // False means the piece is still waiting. The task is destroyed on return, so a test that
        // wants to satisfy a wait and go on must hold its own Task instead of calling this.
        return task.Finished();
    }
    uint32_t ReadPointer() const {
        return Word(kReadPtr);
    }
    template <typename T>
    void Put(uint64_t offset, T value) {
        // The type of `value` decides how many bytes are written, so callers spell it out:
        // uint32_t for compared words and read pointers, uint64_t for semaphore counts.
        std::memcpy(Arena(offset), &value, sizeof(value));
    }
};

// IT_WRITE_DATA of `data` dwords: a packet of 4 + data dwords.
std::vector<uint32_t> WritePacket(uint64_t address, std::vector<uint32_t> data) {
    Pm4Writer w;
    w.Packet(PM4ItOpcode::IT_WRITE_DATA,
             [&] {
                 // Value 5 in bits 8 and up selects memory as the destination; the stop table
                 // below shows that a zero there ends the process. The 64-bit address follows as
                 // its low and then its high dword, and with the header this makes the 4 dwords in
                 // front of the data.
                 std::vector<uint32_t> body{5u << 8, static_cast<uint32_t>(address),
                                            static_cast<uint32_t>(address >> 32)};
                 body.insert(body.end(), data.begin(), data.end());
                 return body;
             }());
    return w.words;
}

TEST_F(ComputeQueueTest, PacketCutByTheRingEndIsCarriedToTheNextDoorbell) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    ASSERT_EQ(vqid, 1u);
    // A 10-dword packet over dwords 250-255 and 0-3; the game had consumed up to 250.
    const std::vector<uint32_t> packet = WritePacket(At(0x100), {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(packet.size(), 10u);
    // Words 0-5 of the packet land on dwords 250-255 and words 6-9 on 0-3, so neither piece below
    // holds a complete packet.
    WriteRing(256, 250, packet);
    // The walk advances the value it finds in guest memory, so the pointer has to start where the
    // piece starts; from zero the first piece would leave it at 6 instead of wrapping to 0.
    Put(kReadPtr, uint32_t{250});

    // An incomplete packet does not suspend the task. The piece ends, its six dwords are kept with
    // the queue and the read pointer already counts them as consumed.
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(250, 6)));
    EXPECT_EQ(ReadPointer(), 0u); // 250 + 6 mod 256
    EXPECT_EQ(lp.asc_queues[Common::SlotId{0}].carried, 6u);
    EXPECT_EQ(Word(0x100), 0u);

    // The carried 6 dwords and these 4 make up the whole packet, which runs only now. The read
    // pointer moves by the 4 new dwords, not by 10.
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 4)));
    EXPECT_EQ(ReadPointer(), 4u);
    EXPECT_EQ(lp.asc_queues[Common::SlotId{0}].carried, 0u);
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(Word(0x100 + 4 * i), i + 1);
    }
}

TEST_F(ComputeQueueTest, PacketLongerThanAThousandDwordsIsCarriedOverShortPieces) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 4096);
    // A NOP of 2001 dwords, then a write that shows the walk found the next packet.
    Pm4Writer w;
    w.Packet(PM4ItOpcode::IT_NOP, std::vector<uint32_t>(2000, 0xC0DE));
    const std::vector<uint32_t> write = WritePacket(At(0x100), {0x600D});
    w.words.insert(w.words.end(), write.begin(), write.end());
    WriteRing(4096, 0, w.words);

    // 2001 dwords of NOP and 5 of the write give 2006, so the last piece has 206 dwords and holds
    // the end of the NOP and the complete write.
    const uint32_t total = static_cast<uint32_t>(w.words.size());
    // Pieces of 1500, then 300 (still short), then the rest.
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 1500)));
    EXPECT_EQ(ReadPointer(), 1500u);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(1500, 300)));
    EXPECT_EQ(ReadPointer(), 1800u);
    // The second piece is added to what was already carried, 1500 + 300; a carry that replaced the
    // first part would leave 300 here and lose the packet's header.
    EXPECT_EQ(lp.asc_queues[Common::SlotId{0}].carried, 1800u);
    EXPECT_EQ(Word(0x100), 0u);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(1800, total - 1800)));
    EXPECT_EQ(ReadPointer(), total);
    EXPECT_EQ(Word(0x100), 0x600Du);
}

TEST_F(ComputeQueueTest, FillerMovesTheReadPointerByOne) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    // A type 2 header has no body and no count, so its length must be taken as one dword without
    // reading the count bits.
    WriteRing(256, 0, {0x80000000});
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 1)));
    EXPECT_EQ(ReadPointer(), 1u);
}

TEST_F(ComputeQueueTest, IndirectBufferDoesNotMoveTheReadPointer) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    Pm4Writer nested;
    // Seven dwords: five of the write and two fillers. If the nested walk also advanced the read
    // pointer, it would end at 4 + 7 = 11 instead of 4.
    nested.WriteData(At(0x100), {7}).Filler().Filler();
    Place(nested, 0x2000);
    Pm4Writer w;
    w.IndirectBuffer(reinterpret_cast<const uint32_t*>(Arena(0x2000)),
                     static_cast<uint32_t>(nested.words.size()));
    WriteRing(256, 0, w.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 4)));
    EXPECT_EQ(Word(0x100), 7u);
    EXPECT_EQ(ReadPointer(), 4u); // the ring's own packet only
}

TEST_F(ComputeQueueTest, ShRegistersGoToTheQueueOrToTheFile) {
    Liverpool& lp = Make();
    ASSERT_EQ(MapRing(lp, 256), 1u);
    // A second slot is mapped so that a write stored under the wrong queue shows: vqid 2 must fill
    // task_queues[2] and leave task_queues[1] at zero.
    const uint32_t vqid = MapRing(lp, 256);
    ASSERT_EQ(vqid, 2u);
    Pm4Writer w;
    w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E40, {0xA, 0xB, 0xC, 0xD});
    WriteRing(256, 0, w.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
    // The block is indexed from register 0x2E00, so 0x2E40 is entry 0x40. The register file, the
    // state hash and the change blocks checked below belong to graphics and must not notice a
    // compute register.
    const auto& block = lp.task_queues[2].compute_regs;
    EXPECT_EQ(std::vector<uint32_t>(block.begin() + 0x40, block.begin() + 0x44),
              (std::vector<uint32_t>{0xA, 0xB, 0xC, 0xD}));
    EXPECT_EQ(lp.task_queues[1].compute_regs[0x40], 0u);
    EXPECT_EQ(lp.regs[0x2E40], 0u);
    EXPECT_EQ(lp.state_hash, 0u);
    EXPECT_TRUE(lp.reg_changes.blocks.none());

    // Graphics SH registers: the file, the hash, and the blocks the draw side copies.
    Pm4Writer g;
    g.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2C10, {0x11, 0x22});
    // Change blocks cover 32 registers. 0x2C10 and 0x2C1F both fall in block 352 and 0x2C20 opens
    // block 353, so this packet straddles a boundary and exactly two blocks must be marked in the
    // end.
    g.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2C1F, {0x33, 0x44});
    // Written from dword 8, clear of the first packet, which took dwords 0-5.
    WriteRing(256, 8, g.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(8, static_cast<uint32_t>(g.words.size()))));
    EXPECT_EQ(lp.regs[0x2C10], 0x11u);
    EXPECT_EQ(lp.regs[0x2C11], 0x22u);
    EXPECT_EQ(lp.regs[0x2C20], 0x44u);
    EXPECT_NE(lp.state_hash, 0u);
    EXPECT_TRUE(lp.reg_changes.blocks[0x2C10 / 32]);
    EXPECT_TRUE(lp.reg_changes.blocks[0x2C20 / 32]);
    EXPECT_EQ(lp.reg_changes.blocks.count(), 2u);
}

TEST_F(ComputeQueueTest, ShRegisterValuesPastTheFileAreDropped) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    // Offset 0xA3FE is register 0xCFFE: two values fit, the third would be 0xD000.
    Pm4Writer w;
    w.Packet(PM4ItOpcode::IT_SET_SH_REG, {0xA3FE, 1, 2, 3});
    WriteRing(256, 0, w.words);
    // The value that does not fit is dropped without ending the walk, and the two before it are
    // still stored.
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 5)));
    EXPECT_EQ(lp.regs[0xCFFE], 1u);
    EXPECT_EQ(lp.regs[0xCFFF], 2u);
}

TEST_F(ComputeQueueTest, DispatchesUseTheirQueuesRegistersAndLabels) {
    FakeRasterizer fake;
    fake.markers = true;
    Liverpool& lp = Make(&fake);
    const uint32_t vqid = MapRing(lp, 256);
    Pm4Writer w;
    // The fourth dword of a direct dispatch is its initiator, kept in the queue's first compute
    // register, with bit 0 enabling the dispatch. The indirect packets here carry an address only
    // and go by the initiator left there: the first follows a 1 and runs, the second follows a 0
    // and does not.
    w.Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {2, 3, 4, 1})
        .Packet(PM4ItOpcode::IT_DISPATCH_INDIRECT, {0x1000, 0x2})
        .Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {5, 6, 7, 0}) // not enabled
        .Packet(PM4ItOpcode::IT_DISPATCH_INDIRECT, {0x1000, 0x2});
    WriteRing(256, 0, w.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
    const std::string at = fmt::format("{}", fmt::ptr(RingWords()));
    // A direct dispatch takes 5 dwords, so the indirect packet's header is at dword 5. Marker
    // names carry the host address of the header and the zero-based ring index, hence asc[0] for
    // vqid 1.
    const std::string indirect_at = fmt::format("{}", fmt::ptr(RingWords() + 5));
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                                "MarkerBegin asc[0]:" + at + ":DispatchDirect guest=false",
                                "DispatchDirect", "MarkerEnd guest=false",
                                "MarkerBegin asc[0]:" + indirect_at +
                                    ":DispatchIndirect guest=false",
                                "DispatchIndirect 0x200001000 0 12", "MarkerEnd guest=false"}));
    // A dispatch that is not enabled still stores its registers: initiator 0 and dimensions 5, 6,
    // 7 from the third packet.
    const auto& block = lp.task_queues[1].compute_regs;
    EXPECT_EQ(std::vector<uint32_t>(block.begin(), block.begin() + 4),
              (std::vector<uint32_t>{0, 5, 6, 7}));
    EXPECT_EQ(lp.task_queues[0].compute_regs[1], 0u);
    // The rasterizer reads the dispatching queue's registers.
    EXPECT_EQ(&lp.DispatchComputeRegs(), &block);
}

TEST_F(ComputeQueueTest, DmaIntoALaterDispatchOfTheSamePieceMakesItIndirect) {
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    const uint32_t vqid = MapRing(lp, 256);
    const uint64_t source = At(0x100);
    // The DMA (7 dwords) at dword 0, the dispatch's header at dword 7, its dimensions from 8.
    Pm4Writer w;
    // The destination is the dispatch's own three dimensions, 12 bytes at dwords 8-10. No copy is
    // expected: the dispatch takes its dimensions from the DMA's source instead, so the
    // placeholder 1, 1, 1 in the ring is not used.
    w.DmaData(0, 0, source, At(kRing + 8 * 4), 12);
    w.Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {1, 1, 1, 1});
    WriteRing(256, 0, w.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{
                                fmt::format("DispatchIndirect {:#x} 0 12", source)}));

    // The same DMA into a dispatch of another piece is a copy, and that dispatch is direct.
    fake.ClearCalls();
    Pm4Writer dma;
    // Byte 4 of the other ring is again the first dimension of a dispatch, but that packet is
    // outside the piece being walked, so there is nothing to turn indirect and the copy has to be
    // made.
    dma.DmaData(0, 0, source, At(kOtherRing + 4), 12);
    // Dword 16 lies past the 12 dwords of the first part, so neither part overwrites the other.
    WriteRing(256, 16, dma.words);
    Pm4Writer dispatch;
    dispatch.Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {1, 1, 1, 1});
    std::memcpy(Arena(kOtherRing), dispatch.words.data(), dispatch.words.size() * 4);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(16, static_cast<uint32_t>(dma.words.size()))));
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, 5, kOtherRing)));
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::string>{
                  fmt::format("CopyBuffer {:#x} <- {:#x} 12 gds=false,false", At(kOtherRing + 4),
                              source),
                  "DispatchDirect"}));
}

TEST_F(ComputeQueueTest, DmaOfOtherSizesOrTargetsIsCarriedOutAtOnce) {
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    const uint32_t vqid = MapRing(lp, 256);
    Pm4Writer w;
    w.DmaData(0, 0, At(0x100), At(kRing + 9 * 4), 16); // 16 bytes: copied
    w.DmaData(2, 0, 0xABCD, At(0x200), 64);             // a fill
    w.DmaData(0, 0, 1, 0x3022C, 4);                     // the builders' register write
    WriteRing(256, 0, w.words);
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
    // Three packets but two calls: the register write must not reach the rasterizer as a copy or a
    // fill.
    EXPECT_EQ(fake.Calls(),
              (std::vector<std::string>{
                  fmt::format("CopyBuffer {:#x} <- {:#x} 16 gds=false,false", At(kRing + 36),
                              At(0x100)),
                  fmt::format("FillBuffer {:#x} 64 0xabcd gds=false", At(0x200))}));
}

TEST_F(ComputeQueueTest, ReleaseLabelsRaiseTheirPipesInterrupt) {
    struct Row {
        // Used twice: as the pipe the ring is mapped on and as the number of the interrupt
        // expected from it.
        uint32_t pipe;
        uint32_t data_sel;
        uint32_t int_sel;
        uint64_t label;
        int signals;
    };
    // Data select 1 stores 32 bits of the label and 2 stores all 64. Interrupt selects 2 and 3
    // both raise the interrupt, while 0 writes the label silently.
    const Row rows[] = {
        {3, 1, 2, 0xCAFE, 1},
        {6, 2, 3, 0x0123456789ABCDEFull, 1},
        {0, 1, 0, 0x77, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.pipe);
        // Rows share the label address and the ring, so a label left by the previous row could
        // hide a missing write.
        std::memset(Arena(0), 0, kArenaSize);
        FakeRasterizer fake;
        Liverpool& lp = Make(&fake);
        const uint32_t vqid = MapRing(lp, 256, row.pipe);
        std::atomic<int> signals{0};
        const auto id = static_cast<InterruptId>(row.pipe);
        InterruptTable::Instance().Register(id, [&](InterruptId) { ++signals; }, this);
        Pm4Writer w;
        w.ReleaseMem(At(0x100), row.data_sel, row.int_sel, row.label);
        WriteRing(256, 0, w.words);
        EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
        // The handler refers to this row's `signals`, so it is removed before that variable goes
        // out of scope.
        InterruptTable::Instance().Unregister(id, this);
        EXPECT_EQ(signals.load(), row.signals);
        // With data select 1 only the low dword is compared, since that is all the packet promises
        // to write.
        EXPECT_EQ(row.data_sel == 1 ? uint64_t{Word(0x100)} : Word64(0x100), row.label);
        // Downloads and host copies are done before the label.
        EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"ProcessDownloadImages"}));
        EXPECT_GE(fake.host_copy_waits.load(), 1u);
        // Ends this row's processor while its `fake` still exists, and before the next Make(),
        // which constructs the new processor first and destroys the old one afterwards.
        liverpool_.reset();
    }
}

TEST_F(ComputeQueueTest, WaitsSuspendUntilTheirConditionHolds) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    Pm4Writer w;
    w.WaitMemory(At(0x100), 3, 5).SemaphoreWait(At(0x110)).WriteData(At(0x120), {1});
    WriteRing(256, 0, w.words);
    Task task = Liverpool::ProcessCompute(lp, Piece(0, static_cast<uint32_t>(w.words.size())),
                                          vqid - 1);
    task.Resume();
    EXPECT_FALSE(task.Finished());
    // The read pointer moves past a packet once it is done, so a ring stuck at its first packet
    // still reports 0.
    EXPECT_EQ(ReadPointer(), 0u);
    Put(0x100, uint32_t{5});
    task.Resume();
    EXPECT_FALSE(task.Finished());
    EXPECT_EQ(ReadPointer(), 7u); // past the wait, at the semaphore
    // The semaphore is a 64-bit count. A wait passes when it is not zero and takes one, so 2
    // becomes 1; starting from 2 tells a decrement apart from a reset to zero.
    Put(0x110, uint64_t{2});
    task.Resume();
    EXPECT_TRUE(task.Finished());
    EXPECT_EQ(Word64(0x110), 1u);
    EXPECT_EQ(Word(0x120), 1u);
}

TEST_F(ComputeQueueTest, RewindWaitsForItsValidBitWithARasterizer) {
    FakeRasterizer fake;
    Liverpool& lp = Make(&fake);
    const uint32_t vqid = MapRing(lp, 256);
    WriteRing(256, 0, {AmdGpu::PM4Type3Header::Make(PM4ItOpcode::IT_REWIND, 1).raw, 0});
    Task task = Liverpool::ProcessCompute(lp, Piece(0, 2), vqid - 1);
    task.Resume();
    EXPECT_FALSE(task.Finished());
    // The bit is set in the ring itself, under the suspended task. The packet's body therefore has
    // to be read again on each resume; a copy taken at the first look would wait forever.
    RingWords()[1] = 1u << 31;
    task.Resume();
    EXPECT_TRUE(task.Finished());
}

TEST_F(ComputeQueueTest, BadPiecesAreRefusedWithALine) {
    struct Row {
        const char* name;
        // Gets the fixture as well as the writer because some rows need guest addresses, an extra
        // block or a second buffer placed in the arena.
        std::function<void(ComputeQueueTest&, Pm4Writer&)> build;
        const char* line;
    };
    const Row rows[] = {
        {"WriteOutsideGuestMemory",
         [](ComputeQueueTest& t, Pm4Writer& w) { w.WriteData(t.Unmapped(), {1}); },
         "IT_WRITE_DATA: guest range"},
        {"WaitOnARegisterPastTheFile",
         [](ComputeQueueTest&, Pm4Writer& w) { w.WaitRegister(0xD000, 3, 1); },
         "outside the register file"},
        {"WaitOnUnmappedMemory",
         [](ComputeQueueTest& t, Pm4Writer& w) { w.WaitMemory(t.Unmapped(), 3, 1); },
         "IT_WAIT_REG_MEM: guest range"},
        {"ShortBody",
         [](ComputeQueueTest&, Pm4Writer& w) {
             // Two dimensions only, where the packet needs three and the initiator.
             w.Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {1, 1});
         },
         "shorter than the 4 it needs"},
        {"IndirectDispatchWithoutTheAddressHighWord",
         [](ComputeQueueTest&, Pm4Writer& w) {
             w.Packet(PM4ItOpcode::IT_DISPATCH_INDIRECT, {0x1000});
         },
         "shorter than the 2 it needs"},
        {"IndirectBufferOutsideGuestMemory",
         [](ComputeQueueTest& t, Pm4Writer& w) {
             w.IndirectBuffer(reinterpret_cast<const uint32_t*>(t.Unmapped()), 4);
         },
         "IT_INDIRECT_BUFFER: guest range"},
        {"WriteIntoABlockTheGpuMayOnlyRead",
         [](ComputeQueueTest& t, Pm4Writer& w) {
             // The block lies outside the arena, so the arena stays writable for the check after
             // the refused packet.
             w.WriteData(t.MapBlock(0, kProtCpuRead | kProtGpuRead), {1});
         },
         "is not writable by the GPU; write dropped"},
        {"ReleaseIntoABlockTheGpuMayOnlyRead",
         [](ComputeQueueTest& t, Pm4Writer& w) {
             // Takes block 1, since all rows run within one SetUp and block 0 is still mapped
             // read-only from the row before.
             w.ReleaseMem(t.MapBlock(1, kProtCpuRead | kProtGpuRead), 1, 0, 9);
         },
         "is not writable by the GPU; write dropped"},
        {"BufferNamingItselfSixtyFourTimes",
         [](ComputeQueueTest& t, Pm4Writer& w) {
             Pm4Writer self;
             const auto* buffer = reinterpret_cast<const uint32_t*>(t.At(0x3000));
             // 64 packets of 4 dwords fill exactly the 256 dwords each of them names, so every
             // packet in the buffer descends again. Going on with the siblings after a refusal
             // would multiply the work by 64 per level; one log line is expected for the whole
             // tree.
             for (int i = 0; i < 64; ++i) {
                 self.IndirectBuffer(buffer, 256);
             }
             t.Place(self, 0x3000);
             w.IndirectBuffer(buffer, 256);
         },
         "nested deeper than 4 levels"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Liverpool& lp = Make();
        const uint32_t vqid = MapRing(lp, 256);
        Pm4Writer w;
        row.build(*this, w);
        w.WriteData(At(0x100), {0x55}); // the walk goes on after the refused packet
        WriteRing(256, 0, w.words);
        GpuLogCapture capture{nullptr};
        EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
        const auto lines = GpuLogCapture::Take();
        // Exactly one line: the refusal is reported once, and the valid write behind it adds none.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].message.find(row.line), std::string::npos) << lines[0].message;
        EXPECT_EQ(Word(0x100), 0x55u);
        // A refused packet still counts as consumed, otherwise the ring would never get past it.
        EXPECT_EQ(ReadPointer(), w.words.size());
        // Without this the 0x55 left at 0x100 would let the next row pass even if its walk had
        // stopped at the refused packet.
        std::memset(Arena(0), 0, kArenaSize);
        liverpool_.reset();
    }
}

TEST_F(ComputeQueueTest, TruncatedIndirectBufferEndsThatBufferOnly) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    // The nested buffer ends inside a write: nothing of it is carried into the ring.
    const std::vector<uint32_t> write = WritePacket(At(0x100), {1, 2});
    // Copies 4 of the packet's 6 dwords: the header, the control word and the address. The header
    // promises two data dwords that the nested buffer does not hold.
    std::memcpy(Arena(0x2000), write.data(), 4 * 4);
    Pm4Writer w;
    w.IndirectBuffer(reinterpret_cast<const uint32_t*>(Arena(0x2000)), 4);
    w.WriteData(At(0x110), {3});
    WriteRing(256, 0, w.words);
    GpuLogCapture capture{nullptr};
    EXPECT_TRUE(RunPiece(lp, vqid, Piece(0, static_cast<uint32_t>(w.words.size()))));
    EXPECT_EQ(GpuLogCapture::Take().size(), 1u);
    // Only the ring's own stream continues at the next doorbell. A carried rest of a nested buffer
    // would be joined to unrelated ring words and read as one packet.
    EXPECT_EQ(lp.asc_queues[Common::SlotId{0}].carried, 0u);
    EXPECT_EQ(Word(0x100), 0u);
    EXPECT_EQ(Word(0x110), 3u);
}

TEST_F(ComputeQueueTest, UnmappedRingsPiecesAreDropped) {
    Liverpool& lp = Make();
    WriteRing(256, 0, WritePacket(At(0x100), {1}));
    GpuLogCapture capture{nullptr};
    // The piece is a valid 5-dword write, so the only reason to drop it is that slot 5 was not
    // mapped. The task still finishes, leaving nothing waiting in the queue.
    EXPECT_TRUE(RunPiece(lp, 5, Piece(0, 5)));
    EXPECT_EQ(GpuLogCapture::Take().size(), 1u);
    EXPECT_EQ(Word(0x100), 0u);
}

TEST_F(ComputeQueueTest, TableHandsOutFreedSlotsFirstAndRefusesTheFiftySeventh) {
    Liverpool& lp = Make();
    EXPECT_EQ(MapRing(lp, 256), 1u);
    EXPECT_EQ(MapRing(lp, 256), 2u);
    EXPECT_EQ(MapRing(lp, 256), 3u);
    EXPECT_TRUE(lp.UnmapAscQueue(2));
    EXPECT_FALSE(lp.UnmapAscQueue(2)); // twice
    EXPECT_FALSE(lp.MappedAscRing(2).has_value());
    // The freed slot 2 comes before the unused slot 4, and the new size shows that the slot
    // describes the new ring and not the one removed.
    EXPECT_EQ(MapRing(lp, 512), 2u);
    ASSERT_TRUE(lp.MappedAscRing(2).has_value());
    EXPECT_EQ(lp.MappedAscRing(2)->size_dw, 512u);
    // Slots 1-3 are in use, so 53 more mappings fill the table at 56 and the next one answers 0.
    for (uint32_t vqid = 4; vqid <= 56; ++vqid) {
        EXPECT_EQ(MapRing(lp, 256), vqid);
    }
    EXPECT_EQ(MapRing(lp, 256), 0u);
    // 0 and 57 are the neighbours of the valid range 1-56. Zero matters most, because a zero-based
    // index computed from it would wrap around.
    for (const uint32_t bad : {0u, 57u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(lp.UnmapAscQueue(bad)) << bad;
        EXPECT_FALSE(lp.MappedAscRing(bad).has_value()) << bad;
    }
    EXPECT_TRUE(lp.UnmapAscQueue(40));
    // With every other slot taken, the only right answer is the one just freed, wherever it is in
    // the table.
    EXPECT_EQ(MapRing(lp, 256), 40u);
}

// On the command-processor thread.
using ComputeThreadTest = IdleWatchingTest<ComputeQueueTest>;

TEST_F(ComputeThreadTest, ComputeWaitInterleavesWithAGraphicsTask) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    // The compute ring waits for a word that the graphics task writes, then answers in another.
    Pm4Writer compute;
    compute.WaitMemory(At(0x100), 3, 1).WriteData(At(0x104), {2});
    WriteRing(256, 0, compute.words);
    lp.SubmitAsc(vqid, Piece(0, static_cast<uint32_t>(compute.words.size())));
    // Each Sync returns after the thread has run a sent function, so the thread has been at work
    // three times before the ring is checked to be still waiting.
    for (int round = 0; round < 3; ++round) {
        Sync(lp);
    }
    EXPECT_EQ(Word(0x104), 0u);
    EXPECT_EQ(lp.queued_submissions.load(), 1u);

    Pm4Writer graphics;
    // Each task needs a word the other writes: compute waits for 0x100, graphics for 0x104. Both
    // can finish only if a waiting task gives its turn to the other queue and is resumed later.
    graphics.WriteData(At(0x100), {1}).WaitMemory(At(0x104), 3, 2).WriteData(At(0x108), {3});
    lp.SubmitGraphics(Place(graphics, 0x1000), {});
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(Word(0x104), 2u);
    EXPECT_EQ(Word(0x108), 3u);
    EXPECT_EQ(ReadPointer(), compute.words.size());
}

TEST_F(ComputeThreadTest, UnmappedSlotIsNotReusedWhileItsTasksAreQueued) {
    Liverpool& lp = Make();
    const uint32_t vqid = MapRing(lp, 256);
    Pm4Writer w;
    w.SemaphoreWait(At(0x100));
    WriteRing(256, 0, w.words);
    lp.SubmitAsc(vqid, Piece(0, static_cast<uint32_t>(w.words.size())));
    Sync(lp);
    EXPECT_TRUE(lp.UnmapAscQueue(vqid));
    EXPECT_FALSE(lp.MappedAscRing(vqid).has_value());
    // Slot 1 is unmapped but its task still waits on the semaphore, so the new ring gets slot 2.
    // The new ring has its own read pointer at 0x310, which keeps the old task's progress at
    // kReadPtr visible.
    EXPECT_EQ(lp.MapAscQueue(At(kOtherRing), At(0x310), 256, 0), 2u);

    // Run on the command-processor thread, so the count is not written while that thread is
    // looking at the semaphore.
    lp.SendCommand([&] { Put(0x100, uint64_t{1}); }, true);
    ASSERT_TRUE(WaitIdle(lp));
    EXPECT_EQ(ReadPointer(), w.words.size()); // the old ring's task ran to its end
    // Once the old task has ended, slot 1 is free and is handed out ahead of slot 3.
    EXPECT_EQ(lp.MapAscQueue(At(kOtherRing), At(0x310), 256, 0), 1u);
}

// The constant engine, driven by its graphics task.
TEST_F(ComputeQueueTest, ConstantRamRoundTrip) {
    for (const bool with_rasterizer : {false, true}) {
        SCOPED_TRACE(with_rasterizer);
        std::memset(Arena(0), 0, kArenaSize);
        FakeRasterizer fake;
        Liverpool& lp = Make(with_rasterizer ? &fake : nullptr);
        Pm4Writer ccb;
        ccb.Packet(PM4ItOpcode::IT_WRITE_CONST_RAM, {0x100, 0x11, 0x22, 0x33, 0x44});
        // The body is the byte offset in constant RAM, the number of dwords, and the target
        // address as its low and high dwords.
        ccb.Packet(PM4ItOpcode::IT_DUMP_CONST_RAM,
                   {0x100, 4, static_cast<uint32_t>(At(0x200)),
                    static_cast<uint32_t>(At(0x200) >> 32)});
        Pm4Writer dcb;
        dcb.Packet(PM4ItOpcode::IT_NOP, {0});
        // The last argument, -1, is the sequence of a submission without draw preparation. The
        // draw buffer holds just a NOP, so the constant engine's work has to be carried out by the
        // graphics task itself.
        Task task = Liverpool::ProcessGraphics(lp, Place(dcb, 0x1000), Place(ccb, 0x2000), -1);
        task.Resume();
        EXPECT_TRUE(task.Finished());
        for (uint32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(Word(0x200 + 4 * i), 0x11u * (i + 1));
        }
        EXPECT_EQ(Word(0x210), 0u);
        if (with_rasterizer) {
            EXPECT_EQ(fake.last_wait_category.load(), 256u);
        }
        liverpool_.reset();
    }
}

TEST_F(ComputeQueueTest, ConstantRamWritesAndDumpsStayInside) {
    Liverpool& lp = Make();
    Pm4Writer ccb;
    // Two of the four values fit below 48 KiB; the dump reads the same two.
    ccb.Packet(PM4ItOpcode::IT_WRITE_CONST_RAM, {0xBFF8, 1, 2, 3, 4});
    ccb.Packet(PM4ItOpcode::IT_DUMP_CONST_RAM,
               {0xBFF8, 4, static_cast<uint32_t>(At(0x200)),
                static_cast<uint32_t>(At(0x200) >> 32)});
    // Starts beyond the end, so none of it is stored. Each of the three packets is cut or dropped
    // with a line of its own, which gives the count of 3 below.
    ccb.Packet(PM4ItOpcode::IT_WRITE_CONST_RAM, {0xFFF0, 9});
    GpuLogCapture capture{nullptr};
    Task task = Liverpool::ProcessCeUpdate(lp, Place(ccb, 0x2000));
    task.Resume();
    EXPECT_TRUE(task.Finished());
    EXPECT_EQ(GpuLogCapture::Take().size(), 3u);
    EXPECT_EQ(Word(0x200), 1u);
    EXPECT_EQ(Word(0x204), 2u);
    EXPECT_EQ(Word(0x208), 0u);
}

TEST_F(ComputeQueueTest, DeCounterDifferenceWaits) {
    struct Row {
        uint32_t de;
        uint32_t ce;
        uint32_t difference;
        bool waits;
    };
    // The wait holds while de - ce, as an unsigned 32-bit number, is at least the difference: 3 -
    // 1 = 2 passes a difference of 3, 3 - 0 = 3 waits, and 0 - 1 becomes 0xFFFFFFFF and waits too.
    const Row rows[] = {
        {0, 0, 1, false}, {1, 0, 1, true},  {1, 1, 1, false},
        {3, 1, 3, false}, {3, 0, 3, true},  {0, 1, 1, true}, // the draw engine behind: u32 wrap
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(fmt::format("de {} ce {} difference {}", row.de, row.ce, row.difference));
        Liverpool& lp = Make();
        Pm4Writer ccb;
        ccb.Packet(PM4ItOpcode::IT_WAIT_ON_DE_COUNTER_DIFF, {row.difference});
        ccb.Packet(PM4ItOpcode::IT_INCREMENT_CE_COUNTER, {0});
        lp.de_counter = row.de;
        lp.ce_counter = row.ce;
        Task task = Liverpool::ProcessCeUpdate(lp, Place(ccb, 0x2000));
        task.Resume();
        EXPECT_EQ(task.Finished(), !row.waits);
        if (row.waits) {
            // The increment behind the wait must not have run yet.
            EXPECT_EQ(lp.ce_counter, row.ce);
            // Makes de - ce zero, which is below each difference in the table, so the next resume
            // gets through.
            lp.ce_counter = row.de; // caught up
            task.Resume();
            EXPECT_TRUE(task.Finished());
        }
        liverpool_.reset();
    }
}

TEST_F(ComputeQueueTest, DrawEngineRunsTheConstantEngineAtItsCounterWait) {
    Liverpool& lp = Make();
    // The constant engine counts one and then waits for the draw engine to count too; the draw
    // engine counts and runs it on at its counter wait, so the dump lands before the draw
    // engine's write after the wait.
    Pm4Writer ccb;
    ccb.Packet(PM4ItOpcode::IT_WRITE_CONST_RAM, {0, 0xBEEF});
    ccb.Packet(PM4ItOpcode::IT_INCREMENT_CE_COUNTER, {0});
    // With de 0 and ce 1 the difference wraps to 0xFFFFFFFF and the constant engine stops here;
    // the draw engine's increment makes it 0 and lets the dump through.
    ccb.Packet(PM4ItOpcode::IT_WAIT_ON_DE_COUNTER_DIFF, {1});
    ccb.Packet(PM4ItOpcode::IT_DUMP_CONST_RAM,
               {0, 1, static_cast<uint32_t>(At(0x200)), static_cast<uint32_t>(At(0x200) >> 32)});
    ccb.Packet(PM4ItOpcode::IT_INCREMENT_CE_COUNTER, {0});
    Pm4Writer dcb;
    // Compares the memory word for equality with 0. It passes only while the dump has not
    // happened, so a constant engine that ran too far ahead would leave the task stuck here.
    dcb.Packet(PM4ItOpcode::IT_WAIT_REG_MEM, {0x13, static_cast<uint32_t>(At(0x200)),
                                              static_cast<uint32_t>(At(0x200) >> 32), 0,
                                              0xFFFFFFFF, 10}); // not dumped yet
    dcb.Packet(PM4ItOpcode::IT_INCREMENT_DE_COUNTER, {0});
    dcb.Packet(PM4ItOpcode::IT_WAIT_ON_CE_COUNTER, {0});
    dcb.WaitMemory(At(0x200), 3, 0xBEEF);
    dcb.WriteData(At(0x204), {1});
    Task task = Liverpool::ProcessGraphics(lp, Place(dcb, 0x1000), Place(ccb, 0x2000), -1);
    // One resume has to carry both engines to the end: by the memory wait for 0xBEEF the dump is
    // already there, so the draw engine has no reason to suspend.
    task.Resume();
    EXPECT_TRUE(task.Finished());
    EXPECT_EQ(Word(0x200), 0xBEEFu);
    EXPECT_EQ(Word(0x204), 1u);
    EXPECT_EQ(lp.ce_counter, 2u);
}

TEST_F(ComputeQueueTest, ConstantEngineStillWaitingAtTheEndIsFinishedWithAWarning) {
    Liverpool& lp = Make();
    // Counted ahead, it waits for a draw engine that never counts.
    Pm4Writer ccb;
    ccb.Packet(PM4ItOpcode::IT_INCREMENT_CE_COUNTER, {0});
    ccb.Packet(PM4ItOpcode::IT_WAIT_ON_DE_COUNTER_DIFF, {1});
    // Sits behind a wait that cannot be met. The zero checked at the end shows that finishing the
    // constant engine drops its remaining packets instead of running them.
    ccb.Packet(PM4ItOpcode::IT_WRITE_CONST_RAM, {0, 1});
    Pm4Writer dcb;
    dcb.Packet(PM4ItOpcode::IT_NOP, {0});
    GpuLogCapture capture{"warning"};
    Task task = Liverpool::ProcessGraphics(lp, Place(dcb, 0x1000), Place(ccb, 0x2000), -1);
    task.Resume();
    // The draw buffer is at its end, so the task must finish; waiting on for the constant engine
    // would block the graphics submissions behind it.
    EXPECT_TRUE(task.Finished());
    const auto lines = GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, GpuLogLevel::Warning);
    EXPECT_EQ(lp.constant_ram[0], 0u);
}

// The stops, each in a fresh process.
struct ComputeStopCase {
    const char* name;
    // Chooses the walker: true runs the packets through ProcessCeUpdate, false through
    // ProcessCompute on ring index 0.
    bool constant_engine;
    std::function<void(Pm4Writer&)> build;
    // Matched as a regular expression against what the stopped process wrote to stderr, so a part
    // of the message is enough.
    const char* message;
};

// The raw headers read from the top: 0x40000000 has type 1 in its two highest bits. 0xC0019900 has
// type 3, a count field of 1, which stands for 2 body dwords, and opcode 0x99.
const ComputeStopCase kComputeStops[] = {
    {"TypeOneHeader", false, [](Pm4Writer& w) { w.Filler().Raw(0x40000000); },
     "Unreachable code!\nInvalid PM4 type 1"},
    {"UnknownOpcode", false, [](Pm4Writer& w) { w.Raw(0xC0019900).Raw(0).Raw(0); },
     "Unreachable code!\nUnknown PM4 type 3 opcode 0x99 with count 2"},
    {"GraphicsOnlyOpcode", false, [](Pm4Writer& w) { w.DrawIndexAuto(3); },
     "Unknown PM4 type 3 opcode 0x2d with count 2"},
    {"WaitOnTheOtherEngine", false,
     [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_WAIT_REG_MEM, {0x113, 0, 0, 0, 0, 0}); },
     "Assertion Failed!"},
    {"CompareFunctionSeven", false, [](Pm4Writer& w) { w.WaitRegister(0x2C00, 7, 0); },
     "Unreachable code!"},
    {"WriteDataToRegister", false,
     [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_WRITE_DATA, {0, 0, 0, 1}); },
     "Assertion Failed!"},
    {"WriteDataOneAddress", false,
     [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_WRITE_DATA, {5u << 8 | 1u << 16, 0, 0, 1}); },
     "Unreachable code!"},
    {"TooManyComputeValues", false,
     [](Pm4Writer& w) {
         // Too many values for a queue's compute registers stop the process, unlike graphics
         // values past the register file, which are dropped.
         std::vector<uint32_t> values(81, 0);
         w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E00, values);
     },
     "Assertion Failed!"},
    {"ReleaseWithoutData", false, [](Pm4Writer& w) { w.ReleaseMem(0x1000, 0, 2); },
     "Unreachable code!"},
    {"ConstantTypeTwo", true, [](Pm4Writer& w) { w.Filler(); },
     "Unreachable code!\nInvalid PM4 type 2"},
    {"ConstantUnknownOpcode", true, [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_WRITE_DATA, {0}); },
     "Unknown PM4 type 3 opcode 0x37 with count 1"},
};

TEST_F(ComputeQueueTest, StopsOnPacketsItCannotRun) {
    for (const ComputeStopCase& c : kComputeStops) {
        SCOPED_TRACE(c.name);
        Pm4Writer writer;
        c.build(writer);
        const std::vector<uint32_t> buffer = writer.words;
        // The processor is created inside the statement, so it exists only in the child process
        // that is expected to exit with code 23, and each case starts from fresh state.
        EXPECT_EXIT(
            {
                Liverpool lp;
                lp.MapAscQueue(At(kRing), At(kReadPtr), 256, 0);
                Task task = c.constant_engine ? Liverpool::ProcessCeUpdate(lp, buffer)
                                              : Liverpool::ProcessCompute(lp, buffer, 0);
                task.Resume();
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace CommandProcessorTesting
