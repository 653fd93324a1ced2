// The graphics ring interpreter, driven task by task on the test thread: one table of command
// buffers, run without a rasterizer and with a recording one whose draw pipe holds operations,
// then the packets that stop the process.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/video_core/command_processor_fixture.h"
#include "video_core/amdgpu/liverpool_packets.h"

namespace CommandProcessorTesting {
namespace {

using Task = Liverpool::Task;

constexpr uint32_t kLabelBegin = 0x68750001;
constexpr uint32_t kLabelEnd = 0x68750002;
constexpr uint32_t kColoredLabel = 0x6875000E;

// What a row's check sees.
struct RunState {
    Liverpool& lp;
    FakeRasterizer* fake; // none: the row ran without a rasterizer
    CommandProcessorTest& test;
    // Starts at 1, since Table has resumed the task once before the check runs; resume() raises it
    // and refreshes finished.
    int resumes;       // until the task finished
    bool finished;
    // Holds the output of the first resume only. The capture ends before the check starts, so
    // lines written during a later r.resume() are not in it.
    std::string log;   // the GPU log lines written meanwhile
    std::function<void()> resume; // resumes the task once more
};

// Table uses a row in the order configure, build, first resume, check. build runs after the arena
// is cleared and the Liverpool made, so it can preset both guest words and fields such as
// render_backend_count.
struct Case {
    const char* name;
    // Both runs, or only with (true) or without (false) a rasterizer.
    std::optional<bool> rasterizer;
    // May be null. It also runs for the pass without a rasterizer, on a fake that is then not
    // handed to the Liverpool.
    std::function<void(FakeRasterizer&)> configure;
    std::function<void(Pm4Writer&, CommandProcessorTest&, Liverpool&)> build;
    // In a row with no fixed choice this runs twice, once with a null fake, so such checks must
    // test r.fake before using it.
    std::function<void(RunState&)> check;
};

// Counts tags rather than line breaks, so two tags on one line count as two. Searching on from at
// + 1 keeps the loop from finding the same tag again.
size_t ErrorLines(const std::string& log) {
    size_t lines = 0;
    for (size_t at = log.find("<Error>"); at != std::string::npos;
         at = log.find("<Error>", at + 1)) {
        ++lines;
    }
    return lines;
}

// rfind with position 0 can only match at the start of the call, which makes this a prefix test:
// "Draw" would also accept "DrawIndirect".
bool Has(const std::vector<std::string>& calls, const std::string& prefix) {
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
}

class GraphicsRingTest : public CommandProcessorTest {};

// The fields of a packet in the arena, for rows that point at their own command buffer.
constexpr uint64_t kDcb = 0x8000;

// Rows run in this order against one fixture, but each pass gets a cleared arena, a new fake and
// its own Liverpool, so no row may count on what an earlier one left. Guest state a row needs is
// set in its build.
const Case kCases[] = {
    {"FillersAndNopAreWalkedWithoutEffect", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         w.Filler().Filler().Filler().Packet(PM4ItOpcode::IT_NOP, {0});
     },
     [](RunState& r) {
         EXPECT_EQ(r.resumes, 1);
         EXPECT_EQ(r.lp.state_hash, 0u);
         EXPECT_TRUE(r.log.empty()) << r.log;
         if (r.fake) {
             EXPECT_TRUE(r.fake->Calls().empty());
         }
     }},
    {"DrawSetsItsRegistersAndReachesTheRasterizer", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         w.DrawIndexAuto(36).Packet(PM4ItOpcode::IT_DRAW_INDEX_OFFSET_2, {99, 12, 6, 0});
     },
     [](RunState& r) {
         // The second draw replaces the count of 36. Of its body {99, 12, 6, 0}, 12 comes back as
         // the offset of the recorded draw, 6 as VGT_NUM_INDICES and 0 as VGT_DRAW_INITIATOR.
         EXPECT_EQ(r.lp.regs[Reg::VGT_NUM_INDICES], 6u);
         EXPECT_EQ(r.lp.regs[Reg::VGT_DRAW_INITIATOR], 0u);
         if (r.fake) {
             EXPECT_EQ(r.fake->Calls(), (std::vector<std::string>{
                                           "Draw indexed=false offset=0 prepared=0",
                                           "Draw indexed=true offset=12 prepared=0"}));
         }
     }},
    {"PacketsShorterThanTheirFieldsAreSkippedAndTheWalkGoesOn", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         // Both draws are one dword short, 1 of 2 and 4 of 5. The register set and the full draw
         // behind them only take effect if the walk advances by the length in the header, not by
         // the length the packet needs.
         w.Packet(PM4ItOpcode::IT_DRAW_INDEX_AUTO, {7})
             .Packet(PM4ItOpcode::IT_DRAW_INDEX_2, {1, 2, 3, 4})
             .Packet(PM4ItOpcode::IT_SET_CONTEXT_REG, {0x200, 0x76})
             .DrawIndexAuto(9);
     },
     [](RunState& r) {
         EXPECT_NE(r.log.find("IT_DRAW_INDEX_AUTO packet with a body of 1 dwords is shorter "
                              "than the 2 it needs; skipped"),
                   std::string::npos)
             << r.log;
         EXPECT_NE(r.log.find("IT_DRAW_INDEX_2 packet with a body of 4 dwords is shorter "
                              "than the 5 it needs; skipped"),
                   std::string::npos)
             << r.log;
         EXPECT_EQ(ErrorLines(r.log), 2u);
         EXPECT_EQ(r.lp.regs[0xA200], 0x76u);
         EXPECT_EQ(r.lp.regs[Reg::VGT_NUM_INDICES], 9u);
         // Still zero although the refused IT_DRAW_INDEX_2 carried a first value of 1: a short
         // packet sets none of its registers.
         EXPECT_EQ(r.lp.regs[Reg::VGT_DMA_MAX_SIZE], 0u);
         if (r.fake) {
             EXPECT_EQ(r.fake->Calls(),
                       (std::vector<std::string>{"Draw indexed=false offset=0 prepared=0"}));
         }
     }},
    {"IndirectDrawsAndDispatchesUseTheBase", true, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         // The base is 0x2 above 0x1000, so 0x200001000, and the later packets give offsets from
         // it. In the multi draw 0x40 becomes offset 64, the locations 0x10004 and 0x20005 keep
         // their low 16 bits (4 and 5), and 0xABC with 0x1 above it becomes the count address
         // 0x100000abc.
         w.Packet(PM4ItOpcode::IT_SET_BASE, {1, 0x1000, 0x2})
             .Packet(PM4ItOpcode::IT_DRAW_INDEX_INDIRECT_COUNT_MULTI,
                     {0x40, 0x10004, 0x20005, 1u << 30, 8, 0xABC, 0x1, 24})
             .Packet(PM4ItOpcode::IT_DRAW_INDIRECT, {0x80, 3, 4})
             .Packet(PM4ItOpcode::IT_DISPATCH_DIRECT, {2, 3, 4, 1})
             .Packet(PM4ItOpcode::IT_DISPATCH_INDIRECT, {0x20});
     },
     [](RunState& r) {
         // The plain indirect draw gives no stride or count in its packet, so 16 and 1 are filled
         // in: four dwords of arguments, one draw. The indirect dispatch asks for 12 bytes, its
         // three dimensions.
         EXPECT_EQ(r.fake->Calls(),
                   (std::vector<std::string>{
                       "DrawIndirect indexed=true base=0x200001000 offset=64 stride=24 count=8 "
                       "count_address=0x100000abc locations=4,5",
                       "DrawIndirect indexed=false base=0x200001000 offset=128 stride=16 count=1 "
                       "count_address=0x0 locations=3,4",
                       "DispatchDirect", "DispatchIndirect 0x200001000 32 12"}));
         // A direct dispatch stores its last word, the initiator 1, at index 0 and its dimensions
         // 2, 3, 4 from index 1 on.
         const auto& block = r.lp.task_queues[0].compute_regs;
         EXPECT_EQ(block[0], 1u);
         EXPECT_EQ(block[1], 2u);
         EXPECT_EQ(block[3], 4u);
     }},
    {"ColourHintFollowsTheTargetSetup", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         // Each colour target has 15 registers, so + 15 is target 1, + 30 target 2 and + 45 target
         // 3. Target 1 gets 14 values with the hint directly behind.
         std::vector<uint32_t> values(14, 0x11);
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::CB_COLOR0_BASE + 15, values)
             .Hint(0x00100080);
         std::vector<uint32_t> twelve(12, 0x22);
         // No hint follows these twelve values, which leaves hint 2 at zero without a stop; eleven
         // values without one do stop, as the ColourHintMissing row shows.
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::CB_COLOR0_BASE + 30, twelve);
         // A set that starts inside a target's block, here at register 7, still credits the hint
         // behind it to that target.
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::CB_COLOR0_BASE + 45 + 7, {1, 2, 3, 4})
             .Hint(0x33);
     },
     [](RunState& r) {
         EXPECT_EQ(r.lp.regs.color_hints[1], 0x00100080u);
         EXPECT_EQ(r.lp.regs.color_hints[2], 0u);
         EXPECT_EQ(r.lp.regs.color_hints[3], 0x33u);
         EXPECT_EQ(r.lp.regs[Reg::CB_COLOR0_BASE + 15 + 13], 0x11u);
     }},
    {"DepthHintTwelveDwordsBehind", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::DB_Z_INFO, {1, 2, 3, 4, 5, 6, 7, 8});
         // One header, one offset and ten values make 12 dwords, so the hint stands exactly that
         // far behind the end of the depth setup.
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0xA200, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
         w.Hint(0xD00D);
     },
     [](RunState& r) { EXPECT_EQ(r.lp.regs.depth_hint, 0xD00Du); }},
    {"CondExecSkipsOnZeroAndRunsOnOne", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         t.Arena(0x10)[0] = 1;
         // The word at 0x0 is still zero from the clear, so this condition fails. The 5 dwords are
         // the whole IT_WRITE_DATA behind it: header, control, two address words and one value. A
         // wrong count would take up the walk again inside a packet.
         w.CondExec(t.At(0x0), 5).WriteData(t.At(0x20), {0xAA}); // 5 dwords: skipped
         w.CondExec(t.At(0x10), 5).WriteData(t.At(0x24), {0xBB}); // executed
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_EQ(t.Word(0x20), 0u);
         EXPECT_EQ(t.Word(0x24), 0xBBu);
     }},
    {"WriteDataWithoutRasterizerLandsAtOnce", false, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         w.WriteData(t.At(0x30), {1, 2, 3});
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_EQ(t.Word(0x30), 1u);
         EXPECT_EQ(t.Word(0x38), 3u);
     }},
    {"QueuedWriteDataIsSeenByWaitRegMem", true,
     [](FakeRasterizer& f) { f.pipe = true; },
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         // Function 3 is equality. The pipe holds the write, so memory at 0x44 is still zero, and
         // the wait can pass only by finding the address among the pending writes, where it is the
         // upper half of the 8-byte write at 0x40.
         w.WriteData(t.At(0x40), {0x1111, 0x2222}).WaitMemory(t.At(0x44), 3, 0x2222);
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_EQ(r.resumes, 1); // no suspension: the pending value satisfied the wait
         EXPECT_EQ(r.fake->HeldCount(), 1u);
         EXPECT_EQ(t.Word(0x44), 0u); // the pipe has not run the write
         ASSERT_EQ(r.lp.pending_writes.size(), 1u);
         EXPECT_EQ(r.lp.pending_writes[0].size, 8u);
         EXPECT_EQ(r.lp.pending_writes[0].value, 0x0000222200001111ull);
         EXPECT_TRUE(Has(r.fake->Calls(), "NotePendingGpuWrite"));
         r.fake->ExecuteHeld(1);
         EXPECT_EQ(t.Word(0x44), 0x2222u);
     }},
    {"SemaphoreWaitSuspendsUntilSignalled", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         // The semaphore at 0x50 is zero, so the task suspends on its first packet and none of the
         // signals behind it has run yet.
         w.SemaphoreWait(t.At(0x50)).SemaphoreSignal(t.At(0x58)).SemaphoreSignal(t.At(0x58));
         w.SemaphoreSignal(t.At(0x60), true);
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_FALSE(r.finished);
         // Resuming with the count still zero must suspend again instead of taking the wake-up as
         // a signal.
         r.resume();
         EXPECT_FALSE(r.finished);
         // Two rather than one, so that the 1 left afterwards shows the wait takes a single count
         // and does not clear the semaphore.
         const uint64_t two = 2;
         std::memcpy(t.Arena(0x50), &two, 8);
         r.resume();
         EXPECT_TRUE(r.finished);
         EXPECT_EQ(t.Word64(0x50), 1u);
         EXPECT_EQ(t.Word64(0x58), 2u);
         EXPECT_EQ(t.Word64(0x60), 1u);
     }},
    {"WaitRegMemSuspendsWithoutAPipeToDrain", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         // Function 5 is greater or equal: 0 >= 3 suspends, and the 4 stored later passes.
         // Function 0 passes whatever the value, so the register wait behind it does not hold the
         // task.
         w.WaitMemory(t.At(0x70), 5, 3).WaitRegister(Reg::VGT_NUM_INSTANCES, 0, 0);
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_FALSE(r.finished);
         t.Arena(0x70)[0] = 4; // 4 >= 3
         r.resume();
         EXPECT_TRUE(r.finished);
     }},
    {"NeoPixelPipeStatDumpWritesSixteenWords", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool& lp) {
         lp.render_backend_count = 16;
         w.EventWrite(0x39, 1, t.At(0x400)).EventWrite(0x39, 1, t.At(0x600));
     },
     [](RunState& r) {
         auto& t = r.test;
         for (uint64_t i = 0; i < 16; ++i) {
             const uint64_t first = t.Word64(0x400 + 16 * i);
             const uint64_t second = t.Word64(0x600 + 16 * i);
             EXPECT_EQ(first >> 63, 1u);
             // The difference is the same for every backend, so the counter moves once per dump
             // and not once per entry.
             EXPECT_EQ(second - first, 0x2FFFFFFu) << i;
         }
         // Sixteen entries of 16 bytes end at 0x500, and the word there must be untouched.
         EXPECT_EQ(t.Word64(0x400 + 16 * 16), 0u);
     }},
    {"SuspendingIndirectBufferHoldsItsOuterTask", true, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         Pm4Writer inner;
         // IT_REWIND with bit 31 clear suspends the nested walk, which has to suspend the outer
         // one too, or the write to 0x84 would overtake the one to 0x80.
         inner.Packet(PM4ItOpcode::IT_REWIND, {0}).WriteData(t.At(0x80), {5});
         const auto span = t.Place(inner, 0x4000);
         w.IndirectBuffer(span.data(), static_cast<uint32_t>(span.size()))
             .WriteData(t.At(0x84), {6});
     },
     [](RunState& r) {
         auto& t = r.test;
         r.resume();
         EXPECT_FALSE(r.finished);
         EXPECT_EQ(t.Word(0x80), 0u);
         EXPECT_EQ(t.Word(0x84), 0u);
         // The rewind's body word is at 0x4004, and byte 3 of it holds bits 24 to 31, so 0x80 sets
         // bit 31.
         t.Arena(0x4000 + 4)[3] = 0x80; // the rewind's valid bit
         r.resume();
         EXPECT_TRUE(r.finished);
         EXPECT_EQ(t.Word(0x80), 5u);
         EXPECT_EQ(t.Word(0x84), 6u);
     }},
    {"GuestLabelsOnlyWithMarkersOn", true, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool& lp) {
         lp.markers_enabled = true;
         w.Marker(kLabelBegin, "shadow pass").Marker(kLabelEnd, "");
         w.Marker(kColoredLabel, "sky", 0xFF00FF00);
     },
     [](RunState& r) {
         EXPECT_EQ(r.fake->Calls(),
                   (std::vector<std::string>{"MarkerBegin shadow pass guest=true",
                                             "MarkerEnd guest=true",
                                             "MarkerColor sky 0xff00ff00 guest=true"}));
     }},
    {"GuestLabelsIgnoredWithMarkersOff", true, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool& lp) {
         lp.markers_enabled = false;
         w.Marker(kLabelBegin, "shadow pass").Marker(kLabelEnd, "");
     },
     [](RunState& r) { EXPECT_TRUE(r.fake->Calls().empty()); }},
    {"DrawLabelsWithTheRasterizersMarkers", true,
     [](FakeRasterizer& f) { f.markers = true; },
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) { w.DrawIndexAuto(3); },
     [](RunState& r) {
         const auto calls = r.fake->Calls();
         ASSERT_EQ(calls.size(), 3u);
         // The digits after 0x are left out of the comparison; only the text before and after them
         // is checked. guest=false tells these labels from those the game places in its buffers.
         EXPECT_EQ(calls[0].rfind("MarkerBegin gfx:0x", 0), 0u) << calls[0];
         EXPECT_NE(calls[0].find(":DrawIndexAuto guest=false"), std::string::npos);
         EXPECT_EQ(calls[2], "MarkerEnd guest=false");
     }},
    {"ComputeShValuesGoToQueueZero", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) {
         // Compute registers count from 0x2E00, so 0x2E40 is index 0x40 of queue 0's own block.
         // The shared register file must not take the value as well, which the last expectation of
         // the check covers.
         w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E40, {7, 8});
         w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E4F, {9, 10});
     },
     [](RunState& r) {
         EXPECT_EQ(r.lp.task_queues[0].compute_regs[0x40], 7u);
         EXPECT_EQ(r.lp.task_queues[0].compute_regs[0x41], 8u);
         EXPECT_EQ(r.lp.task_queues[0].compute_regs[0x4F], 9u);
         EXPECT_EQ(r.lp.regs[0x2E40], 0u);
     }},
    {"FlipRequestWithoutRasterizerRaisesGfxFlipAtOnce", false, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         // The handler must be in place before the first resume, which raises the interrupt. It
         // marks the arena at 0xB0 because the check looks at guest memory, not at the interrupt.
         Platform::InterruptTable::Instance().RegisterOnce(
             Platform::InterruptId::GfxFlip, [&t](Platform::InterruptId) { t.Arena(0xB0)[0] = 1; });
         w.Packet(PM4ItOpcode::IT_NOP, {0x68750776, 0, 0});
     },
     [](RunState& r) { EXPECT_EQ(r.test.Word(0xB0), 1u); }},
    {"EndOfPipeWritesItsLabelAndFlipSignals", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         Platform::InterruptTable::Instance().RegisterOnce(
             Platform::InterruptId::GfxFlip, [&t](Platform::InterruptId) { t.Arena(0xB0)[0] = 1; });
         const uint64_t label = t.At(0xC0);
         // The high address word also carries the data select in its top three bits: 0x20000000 is
         // 1, a 32-bit label, so 0x1234 is stored at 0xC0.
         w.Packet(PM4ItOpcode::IT_EVENT_WRITE_EOP,
                  {0x504, static_cast<uint32_t>(label),
                   static_cast<uint32_t>(label >> 32) | 0x20000000, 0x1234, 0});
         w.Packet(PM4ItOpcode::IT_DMA_DATA, {0, 0, 0, 0x3022C, 0, 4}); // builders' own: ignored
         w.Packet(PM4ItOpcode::IT_NOP, {0x68750776, 0, 0});
     },
     [](RunState& r) {
         EXPECT_EQ(r.test.Word(0xC0), 0x1234u);
         EXPECT_EQ(r.test.Word(0xB0), 1u);
         if (r.fake) {
             for (const auto& call : r.fake->Calls()) {
                 EXPECT_EQ(call.find("Buffer"), std::string::npos) << call;
             }
         }
     }},

    // Faults: guest addresses are checked before use, and a refused packet costs one line.
    {"UnmappedAddressesAreRefusedAndWaitsSatisfied", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         const uint64_t bad = t.Unmapped();
         // An unreadable condition counts as true, so the write to 0x90 runs. The waits on the
         // unmapped address below pass, since a wait on memory that cannot change would never end.
         w.CondExec(bad, 5).WriteData(t.At(0x90), {1});          // refused: not skipped
         w.SemaphoreWait(bad).SemaphoreSignal(bad);                 // satisfied, refused
         w.WaitMemory(bad, 3, 1);                                   // satisfied
         w.WriteData(bad, {2});                                     // nothing written
         // Two dwords from the arena's last 4 bytes: the first would fit, but the range is refused
         // as a whole, so that word stays zero.
         w.WriteData(t.At(0x10000 - 4), {3, 4});                    // crosses the arena's end
         w.EventWrite(0x39, 1, bad);                                // no dump
         w.IndirectBuffer(reinterpret_cast<const uint32_t*>(bad), 4);
         w.WriteData(t.At(0x94), {1});
     },
     [](RunState& r) {
         auto& t = r.test;
         EXPECT_TRUE(r.finished);
         EXPECT_EQ(t.Word(0x90), 1u);
         EXPECT_EQ(t.Word(0x94), 1u);
         EXPECT_EQ(t.Word(0x10000 - 4), 0u);
         // One line each from the condition, the semaphore wait, the signal, the memory wait, the
         // two writes, the event and the indirect buffer.
         EXPECT_EQ(ErrorLines(r.log), 8u) << r.log;
     }},
    {"ShortPacketIsSkippedAndTheWalkGoesOn", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest& t, Liverpool&) {
         w.Packet(PM4ItOpcode::IT_DRAW_INDEX_2, {1, 2});
         w.Packet(PM4ItOpcode::IT_WAIT_REG_MEM, {0x13, 0});
         // Event 0x39 with index 1 in bits 8 and up, the same event the dump rows use, but without
         // the address it would dump to.
         w.Packet(PM4ItOpcode::IT_EVENT_WRITE, {0x39 | 1 << 8});
         w.WriteData(t.At(0x98), {1});
     },
     [](RunState& r) {
         EXPECT_TRUE(r.finished);
         EXPECT_EQ(r.test.Word(0x98), 1u);
         EXPECT_EQ(ErrorLines(r.log), 3u) << r.log;
         EXPECT_EQ(r.lp.regs[Reg::VGT_NUM_INDICES], 0u);
         if (r.fake) {
             EXPECT_EQ(r.fake->draws.load(), 0u);
         }
     }},
    {"RegisterWaitOutsideTheFileIsSatisfied", std::nullopt, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool&) { w.WaitRegister(0xD000, 3, 1); },
     [](RunState& r) {
         EXPECT_TRUE(r.finished);
         EXPECT_EQ(ErrorLines(r.log), 1u) << r.log;
     }},
    {"VideoOutLabelsCountAsMapped", false, nullptr,
     [](Pm4Writer& w, CommandProcessorTest&, Liverpool& lp) {
         // Static because the Liverpool keeps the pointer and the check reads through it after
         // build has returned. fill clears what an earlier run of the test in this process left.
         static AmdGpu::VideoOutLabels block;
         block.labels.fill(0);
         lp.RegisterVideoOutLabels(&block);
         w.WriteData(reinterpret_cast<uint64_t>(&block.labels[15]), {0x77, 0x88});
         // Past the last label: refused.
         w.WriteData(reinterpret_cast<uint64_t>(&block.labels[15]) + 8, {1});
     },
     [](RunState& r) {
         const auto* block = r.lp.video_out_labels.load();
         EXPECT_EQ(block->labels[15], 0x0000008800000077ull);
         EXPECT_EQ(ErrorLines(r.log), 1u) << r.log;
     }},
};

TEST_F(GraphicsRingTest, Table) {
    for (const Case& c : kCases) {
        for (const bool with_rasterizer : {false, true}) {
            if (c.rasterizer.has_value() && *c.rasterizer != with_rasterizer) {
                continue;
            }
            SCOPED_TRACE(std::string(c.name) + (with_rasterizer ? " with" : " without") +
                         " a rasterizer");
            std::memset(Arena(0), 0, kArenaSize);
            FakeRasterizer fake;
            if (c.configure) {
                c.configure(fake);
            }
            Liverpool& lp = Make(with_rasterizer ? &fake : nullptr);
            Pm4Writer writer;
            c.build(writer, *this, lp);
            const auto dcb = Place(writer, kDcb);
            Task task = Liverpool::ProcessGraphics(lp, dcb, {}, -1);
            testing::internal::CaptureStderr();
            task.Resume();
            RunState run{lp, with_rasterizer ? &fake : nullptr, *this, 1, task.Finished(), {}, {}};
            run.resume = [&] {
                task.Resume();
                ++run.resumes;
                run.finished = task.Finished();
            };
            run.log = testing::internal::GetCapturedStderr();
            c.check(run);
            // Drops the Liverpool while fake is still alive, since it was given a pointer to it.
            liverpool_.reset();
        }
    }
}

// The live state hash is compared only with the records of a submission queued for draw
// preparation: such a submission folds every state packet into it, those of its nested buffers
// too, or its records would never match; one that is not queued (paused, or no preparation)
// leaves it as it is.
TEST_F(GraphicsRingTest, StateHashFoldsExactlyTheSubmissionsQueuedForPreparation) {
    class QueueingRasterizer final : public FakeRasterizer {
    public:
        bool queued = false;
        // Tells the interpreter whether the submission being walked is queued; the rows vary it
        // apart from preparation to get a paused submission.
        bool PreparingSubmission() const override { return queued; }
    };
    constexpr uint64_t kNested = 0x2000;
    const struct {
        const char* name;
        bool preparation;
        bool queued;
        bool nested;
        bool folds;
    } rows[] = {
        {"queued", true, true, false, true},
        {"queued, the packet in a nested buffer", true, true, true, true},
        {"paused", true, false, false, false},
        {"paused, the packet in a nested buffer", true, false, true, false},
        {"no preparation", false, false, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::memset(Arena(0), 0, kArenaSize);
        QueueingRasterizer fake;
        fake.preparation = row.preparation;
        fake.queued = row.queued;
        Liverpool& lp = Make(&fake);
        Pm4Writer state;
        state.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, 0xA200, {0x76});
        // User data take the walk's own path: folded all the same.
        state.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2C0C, {5, 6});
        const auto nested = Place(state, kNested);
        Pm4Writer writer;
        if (row.nested) {
            writer.IndirectBuffer(nested.data(), static_cast<uint32_t>(nested.size()));
        } else {
            writer.words = state.words;
        }
        const auto dcb = Place(writer, kDcb);
        Task task = Liverpool::ProcessGraphics(lp, dcb, {}, row.preparation ? 0 : -1);
        task.Resume();
        EXPECT_TRUE(task.Finished());
        EXPECT_EQ(lp.regs[0xA200], 0x76u);
        EXPECT_EQ(lp.regs[0x2C0D], 6u);
        // Folds just the words of the two state packets, starting from 0. In a nested row the
        // outer IT_INDIRECT_BUFFER therefore must add nothing to the hash.
        const uint64_t folded =
            Liverpool::FoldStateHash(0, state.words.data(), state.words.size());
        EXPECT_EQ(lp.state_hash, row.folds ? folded : 0u);
        task.Destroy();
        liverpool_.reset();
    }
}

// The walk applies user-data sets itself: each packet must leave the file, its block marks and
// the serial exactly as the general path leaves them, and only user data may skip the serial.
TEST_F(GraphicsRingTest, SetShRegWalkedAsTheGeneralPathAppliesIt) {
    const struct {
        const char* name;
        std::vector<uint32_t> body; // offset, then values
        // Whether the serial has to change. Each stage has 16 user-data registers, so the vertex
        // ones span 0x4C to 0x5B; a set from 0x5A with three values ends at 0x5C, one past them,
        // and so must move the serial.
        bool moves;
        bool lands; // the values in the SH registers the offset names
    } rows[] = {
        {"pixel stage user data", {0x0C, 1, 2, 3, 4}, false, true},
        {"vertex stage user data, all sixteen",
         {0x4C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, false, true},
        {"last user data of the last stage", {0x15B, 9}, false, true},
        {"user data running past their end", {0x5A, 1, 2, 3}, true, true},
        {"vertex program address", {0x48, 0x100, 0}, true, true},
        {"register before the pixel user data", {0x0B, 1, 2}, true, true},
        {"graphics SH register past the stages", {0x18C, 1}, true, true},
        {"compute SH registers stay per queue", {0x240, 9}, false, false},
        {"no values", {0x0C}, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Liverpool& lp = Make();
        lp.reg_changes.blocks.reset();
        // Copied before the walk and then given the same packet through the general path. Both
        // files start equal, so a difference afterwards comes from the walk.
        auto expected = std::make_unique<Liverpool::Regs>(lp.regs);
        Liverpool::RegBlockChanges expected_changes;
        const std::vector<uint32_t> packet = Pm4Writer::One(PM4ItOpcode::IT_SET_SH_REG, row.body);
        expected->ApplyStatePacketUnhashed(packet.data(), &expected_changes);
        Pm4Writer writer;
        writer.words = packet;
        const auto dcb = Place(writer, kDcb);
        const uint64_t before = lp.regs.serial.value;
        Task task = Liverpool::ProcessGraphics(lp, dcb, {}, -1);
        task.Resume();
        EXPECT_TRUE(task.Finished());
        EXPECT_EQ(lp.regs.reg_array, expected->reg_array);
        EXPECT_EQ(lp.reg_changes.blocks, expected_changes.blocks);
        EXPECT_EQ(lp.regs.serial.value != before, row.moves);
        // Both paths share the user-data set: where the values go is checked on its own.
        for (size_t i = 1; i < row.body.size(); ++i) {
            // Values begin at body[1], hence the - 1: offset 0x0C with i = 4 is 0x2C0F, whose mark
            // is bit 0x2C0F / 32 = 352. The body without values skips this loop.
            const uint32_t reg = 0x2C00 + row.body[0] + static_cast<uint32_t>(i) - 1;
            EXPECT_EQ(lp.regs.reg_array[reg] == row.body[i], row.lands) << std::hex << reg;
            EXPECT_EQ(lp.reg_changes.blocks[reg / 32], row.lands) << std::hex << reg;
        }
        task.Destroy();
        liverpool_.reset();
    }
}

// A buffer that counts its passes in a semaphore, names itself `fan_out` times and ends in
// `fillers` one-dword fillers, run as the submission's draw command buffer: the depth cap stops
// the chain, and the submission's bounds on nested walks and on their dwords stop the breadth,
// with one line for the whole submission.
TEST_F(GraphicsRingTest, SelfReferencingBuffersEndWithinTheNestingBounds) {
    using AmdGpu::Packets::NestBudget;
    constexpr uint64_t kSelf = 0x1000;
    const struct {
        // IT_INDIRECT_BUFFER packets per buffer. With 1 the chain is as long as the depth cap
        // allows; larger values multiply the walks at each level until a budget runs out.
        uint32_t fan_out;
        uint32_t fillers;
        // In the last row 2^24 / 12288 rounds down to 1365 nested walks, and the outermost pass
        // makes 1366.
        uint64_t passes; // the outermost pass and every nested walk
    } rows[] = {
        {1, 0, 5},                         // depths 0 to 4
        {16, 0, 1 + NestBudget::MaxWalks}, // 16 + 256 + 4096 walks would fit the depth cap
        {64, 0, 1 + NestBudget::MaxWalks}, // the 1 KiB buffer of 266,304 walks
        // 48 KiB a walk: the dwords run out first, after 2^24 / 12288 walks.
        {16, 12288 - 3 - 4 * 16, 1 + (uint64_t{1} << 24) / 12288},
    };
    for (const auto& row : rows) {
        for (const bool with_rasterizer : {false, true}) {
            SCOPED_TRACE(std::to_string(row.fan_out) + " and " + std::to_string(row.fillers) +
                         (with_rasterizer ? " with" : " without") + " a rasterizer");
            std::memset(Arena(0), 0, kArenaSize);
            FakeRasterizer fake;
            Liverpool& lp = Make(with_rasterizer ? &fake : nullptr);
            Pm4Writer self;
            self.SemaphoreSignal(At(0xA0));
            const auto* buffer = reinterpret_cast<const uint32_t*>(At(kSelf));
            // Three dwords for the signal, four for each indirect buffer, one for each filler. The
            // length has to be known before the buffer is complete, since the buffer names itself;
            // the assertion below holds the sum to what was written. The last row gives 3 + 64 +
            // 12221 = 12288 dwords, which from 0x1000 end at 0xD000, inside the arena and clear of
            // the counter at 0xA0.
            const uint32_t dwords = 3 + 4 * row.fan_out + row.fillers;
            for (uint32_t i = 0; i < row.fan_out; ++i) {
                self.IndirectBuffer(buffer, dwords);
            }
            for (uint32_t i = 0; i < row.fillers; ++i) {
                self.Filler();
            }
            ASSERT_EQ(self.words.size(), dwords);
            const auto dcb = Place(self, kSelf);
            Task task = Liverpool::ProcessGraphics(lp, dcb, {}, -1);
            testing::internal::CaptureStderr();
            task.Resume();
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(task.Finished());
            // Each walk opens with one signal, so the semaphore is the count of walks begun.
            EXPECT_EQ(Word64(0xA0), row.passes);
            EXPECT_EQ(ErrorLines(log), 1u) << log.substr(0, 2000);
            // Each walk began its own packets and no more.
            EXPECT_LE(lp.walked_packets, row.passes * (1 + row.fan_out + row.fillers));
            task.Destroy();
            liverpool_.reset();
        }
    }
}

// Every packet that writes guest memory writes only where the game let the GPU write: a block the
// CPU and the GPU may only read (0x11) and an unmapped one are refused alike, with one line, and
// the walk goes on; a block only the GPU may write (0x31) takes the write although the CPU cannot
// store there.
TEST_F(GraphicsRingTest, GuestWritesGoOnlyWhereTheGpuMayWrite) {
    const uint64_t read_only = MapBlock(0, kProtCpuRead | kProtGpuRead);
    const uint64_t gpu_written = MapBlock(1, kProtCpuRead | kProtGpuRead | kProtGpuWrite);
    const struct {
        const char* name;
        uint64_t base;
        bool written;
    } blocks[] = {
        {"CPU and GPU read (0x11)", read_only, false},
        {"GPU write (0x31)", gpu_written, true},
        {"unmapped", Unmapped(), false},
    };
    const struct {
        const char* name;
        bool needs_rasterizer;
        std::function<void(Pm4Writer&, uint64_t)> build;
        // The two dwords 0x1234 and 5 read back as 0x0000000500001234. PixelPipeStatDump gives bit
        // 63 alone, since a new Liverpool's first dump counts from zero.
        uint64_t value; // the first 8 bytes written
    } kinds[] = {
        {"IT_WRITE_DATA", false, [](Pm4Writer& w, uint64_t a) { w.WriteData(a, {0x1234, 5}); },
         0x0000000500001234},
        {"end-of-pipe label", false,
         [](Pm4Writer& w, uint64_t a) { w.EventWriteEop(a, 2, 0, 0x0000000600001234); },
         0x0000000600001234},
        {"end-of-shader label", true, [](Pm4Writer& w, uint64_t a) { w.EventWriteEos(a, 2, 77); },
         77},
        {"semaphore signal", false, [](Pm4Writer& w, uint64_t a) { w.SemaphoreSignal(a); }, 1},
        {"PixelPipeStatDump", false, [](Pm4Writer& w, uint64_t a) { w.EventWrite(0x39, 1, a); },
         1ull << 63},
    };
    // Gives each combination its own 256 bytes, because the blocks are not cleared between passes
    // and an older write would look like a new one. It runs on across blocks: 14 combinations each
    // (five kinds in three modes, less one), so the second block is used up to 28 * 256 = 7168
    // bytes.
    uint64_t slot = 0;
    for (const auto& block : blocks) {
        for (const auto& kind : kinds) {
            for (const int mode : {0, 1, 2}) { // no rasterizer, one that runs at once, a pipe
                if (mode == 0 && kind.needs_rasterizer) {
                    continue;
                }
                SCOPED_TRACE(std::string(kind.name) + " into " + block.name + " in mode " +
                             std::to_string(mode));
                const uint64_t address = block.base + 256 * slot++;
                std::memset(Arena(0), 0, kArenaSize);
                FakeRasterizer fake;
                fake.pipe = mode == 2;
                Liverpool& lp = Make(mode != 0 ? &fake : nullptr);
                Pm4Writer writer;
                kind.build(writer, address);
                writer.WriteData(At(0x90), {7}); // the walk goes on
                const auto dcb = Place(writer, kDcb);
                Task task = Liverpool::ProcessGraphics(lp, dcb, {}, -1);
                testing::internal::CaptureStderr();
                task.Resume();
                // With a pipe the store may still be held, so it is run here, before the log and
                // the memory are looked at.
                fake.ExecuteHeld(SIZE_MAX);
                const std::string log = testing::internal::GetCapturedStderr();
                EXPECT_TRUE(task.Finished());
                EXPECT_EQ(Word(0x90), 7u);
                EXPECT_EQ(ErrorLines(log), block.written ? 0u : 1u) << log;
                // The unmapped block cannot be read back; there the single error line and the
                // finished walk are the evidence.
                if (block.base != Unmapped()) {
                    uint64_t stored;
                    std::memcpy(&stored, reinterpret_cast<const void*>(address), 8);
                    EXPECT_EQ(stored, block.written ? kind.value : 0);
                }
                task.Destroy();
                liverpool_.reset();
            }
        }
    }
}

TEST_F(GraphicsRingTest, NeoModeDumpsSixteenRenderBackends) {
    // The count is taken when the Liverpool is made, so the mode must be set before Make. It ends
    // false because the mode outlives the objects made here.
    set_neo_mode(true);
    EXPECT_EQ(Make().render_backend_count, 16u);
    set_neo_mode(false);
    EXPECT_EQ(Make().render_backend_count, 8u);
}

// The stops the interpreter makes on input it cannot run, each in a fresh process.
struct StopCase {
    const char* name;
    std::function<void(Pm4Writer&)> build;
    const char* message;
};

// The raw headers decode by hand: 0x00020123 is type 0 with register 0x123 = 291 and count field
// 2, meaning 3 dwords; 0xC0019900 is type 3 with opcode 0x99 and count field 1, meaning 2 body
// dwords.
const StopCase kStops[] = {
    {"TypeOneHeader", [](Pm4Writer& w) { w.Filler().Raw(0x40000000); },
     "Unreachable code!\nWrong PM4 type 1"},
    {"TypeZeroHeader", [](Pm4Writer& w) { w.Raw(0x00020123); },
     "Unreachable code!\nUnimplemented PM4 type 0, base reg: 291, size: 3"},
    {"UnknownOpcode", [](Pm4Writer& w) { w.Raw(0xC0019900).Raw(0).Raw(0); },
     "Unreachable code!\nUnknown PM4 type 3 opcode 0x99 with count 2"},
    {"ComputeOnlyOpcode", [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_SET_QUEUE_REG, {0}); },
     "Unknown PM4 type 3 opcode 0x78 with count 1"},
    {"ColourHintMissing",
     [](Pm4Writer& w) {
         std::vector<uint32_t> values(11, 0);
         // Fillers stand where the hint is looked for, so there is something to read but no NOP
         // hint.
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::CB_COLOR0_BASE, values).Filler().Filler();
     },
     "Assertion Failed!\nNOP hint is missing in CB setup sequence"},
    {"ColourHintBeyondTheBuffer",
     [](Pm4Writer& w) {
         std::vector<uint32_t> values(13, 0);
         // A lone NOP header as the last dword: its body, the hint, would lie beyond the buffer
         // and must not be read.
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::CB_COLOR0_BASE, values).Raw(0xC0001000);
     },
     "Assertion Failed!\nNOP hint is missing in CB setup sequence"},
    {"DepthHintBeyondTheBuffer",
     [](Pm4Writer& w) {
         w.Set(PM4ItOpcode::IT_SET_CONTEXT_REG, Reg::DB_Z_INFO, {1, 2, 3, 4, 5, 6, 7, 8});
     },
     "Assertion Failed!\nNOP hint is missing in DB setup sequence"},
    {"CompareFunctionSeven", [](Pm4Writer& w) { w.WaitRegister(Reg::VGT_NUM_INDICES, 7, 0); },
     "Unreachable code!"},
    {"SetBaseOtherIndex",
     [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_SET_BASE, {2, 0, 0}); }, "Assertion Failed!"},
    {"WriteDataToRegister",
     [](Pm4Writer& w) { w.Packet(PM4ItOpcode::IT_WRITE_DATA, {0, 0, 0, 1}); },
     "Assertion Failed!"},
    {"TooManyComputeValues",
     [](Pm4Writer& w) {
         std::vector<uint32_t> values(81, 0);
         w.Set(PM4ItOpcode::IT_SET_SH_REG, 0x2E00, values);
     },
     "Assertion Failed!"},
};

TEST_F(GraphicsRingTest, StopsOnPacketsItCannotRun) {
    for (const StopCase& c : kStops) {
        SCOPED_TRACE(c.name);
        Pm4Writer writer;
        c.build(writer);
        const std::vector<uint32_t> dcb = writer.words;
        // The Liverpool is made inside the statement, so it lives only in the child.
        // ExitedWithCode(23) accepts a regular exit alone; a child killed by a signal fails the
        // case. The message is a regular expression that may match any part of the child's error
        // output.
        EXPECT_EXIT(
            {
                Liverpool lp;
                Task task = Liverpool::ProcessGraphics(lp, dcb, {}, -1);
                task.Resume();
            },
            testing::ExitedWithCode(23), c.message);
    }
}

} // namespace
} // namespace CommandProcessorTesting
