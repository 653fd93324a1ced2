// The draw and dispatch builders as golden rows, written by the exports the registry finds by NID
// into a buffer that starts as a canary; every accepted block is whole packets that the graphics
// interpreter runs to the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "core/libraries/gnmdriver/videoout_flip_port.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/memory/guest_address_space.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

namespace draw_exports_test {

namespace G = Libraries::GnmDriver;

// Rows also use it for dwords inside a block that a builder reserves but leaves unwritten, so a
// builder that starts to fill them fails the comparison.
constexpr uint32_t F = 0xA5A5A5A5; // what the game's buffer held before
// Count 2 makes this NOP four dwords long. Builders write its header and one zero, and the rows
// expect the other two dwords to keep F. A dispatch of five dwords plus this NOP gives the block
// size of 9.
constexpr uint32_t kNop = 0xC0021000;
// Lies below 4 GiB, so the high address dword of the wait packet is expected to be 0.
constexpr uint64_t kLabelArray = 0x7000'0010;

template <typename Fn>
Fn ExportNamed(const char* name, const char* library = "libSceGnmDriver") {
    // The registry key is the NID, a hash sign and the library name, so the same function name can
    // be looked up under more than one library. Fn has to match the export's real signature,
    // because the cast cannot check it.
    const std::string import = nid_from_symbol_name(name) + "#" + library;
    void* function = hle_registry_lookup(import.c_str());
    EXPECT_NE(function, nullptr) << name;
    return reinterpret_cast<Fn>(function);
}

using Dispatch3Fn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using Dispatch1Fn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t);
using MecFn = int32_t (*)(uint32_t*, uint32_t, uint64_t, uint32_t);
using IndexFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint64_t, uint32_t, uint32_t);
using AutoFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t);
using OffsetFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t);
using IndirectFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                               uint32_t);
using MultiFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                            uint32_t);
using CountMultiFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t,
                                 uint32_t, uint32_t, uint32_t);
using WaitFlipFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t);

// One call and its outcome. size is the dword count handed to the export as well as the length of
// the expected block. neo is applied by the test before the call, since the builders read the mode
// when they run.
struct BuilderCase {
    const char* what;
    bool neo;
    uint32_t size;
    std::function<int32_t(uint32_t*, uint32_t)> call;
    // The block as written; none: refused, the buffer untouched.
    std::optional<std::vector<uint32_t>> words;
};

using Words = std::vector<uint32_t>;

// Each helper below binds an export's arguments and returns a callable that takes just the buffer
// and its size, so the tests can run any row alike. The inner lambdas capture by value, because
// the outer parameters are gone by the time a row is called, and they look the export up on each
// call.
std::vector<BuilderCase> BuilderCases() {
    // The rows show flags bit 0 going to the header's predicate bit, while bit 0 of the last
    // packet dword is set regardless: flags 0x19 gives header 0xC0031503 and 0x19, flags 0 gives
    // 0xC0031502 and 1. Group counts with bit 31 set are refused.
    auto direct = [](uint32_t x, uint32_t y, uint32_t z, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<Dispatch3Fn>("sceGnmDispatchDirect")(cmd, size, x, y, z, flags);
        };
    };
    auto dispatch_indirect = [](uint32_t offset, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<Dispatch1Fn>("sceGnmDispatchIndirect")(cmd, size, offset, flags);
        };
    };
    // Takes a full address in place of an offset and splits it into low and high dwords:
    // 0x123456789ABC becomes 0x56789ABC and 0x1234. Address 0 and addresses that are not a
    // multiple of 4 are refused.
    auto mec = [](uint64_t address, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<MecFn>("sceGnmDispatchIndirectOnMec")(cmd, size, address, flags);
        };
    };
    // Flag bits 29 to 31 reach the packet's last dword in Neo mode and are dropped otherwise, so
    // 0x80000001 gives 0x80000000 or 0. Bit 0 does not set the predicate bit here. The index
    // address has to be even and non-zero.
    auto index = [](uint32_t count, uint64_t address, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<IndexFn>("sceGnmDrawIndex")(cmd, size, count, address, flags, 1);
        };
    };
    // The last dword is 2, combined with the top three flag bits in Neo mode: 0xE0000000 gives
    // 0xE0000002.
    auto automatic = [](uint32_t count, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<AutoFn>("sceGnmDrawIndexAuto")(cmd, size, count, flags);
        };
    };
    // Unlike the two helpers above, this draw does carry flags bit 0 into its header: flags 1
    // gives 0xC0033501. The index count appears twice in the block, before and after the first
    // index.
    auto offset = [](uint32_t first, uint32_t count, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<OffsetFn>("sceGnmDrawIndexOffset")(cmd, size, first, count, flags);
        };
    };
    // vertex and instance are user SGPR numbers from 0 to 15. For VS, ES and LS a non-zero number
    // is added to the stage's base, 0x4C, 0xCC or 0x14C, so VS with 3 and 4 gives 0x4F and 0x50.
    // Number 0 stays 0, and the other accepted stages pass the numbers through unchanged.
    auto indirect = [](const char* name, uint32_t data, uint32_t stage, uint32_t vertex,
                       uint32_t instance, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<IndirectFn>(name)(cmd, size, data, stage, vertex, instance, flags);
        };
    };
    // The draw records are 20 bytes apart for the indexed form and 16 for the other, which is the
    // second value after the SGPR dwords. The indexed form refuses GS, while the non-indexed one
    // accepts it.
    auto multi = [](const char* name, uint32_t data, uint32_t max, uint32_t stage,
                    uint32_t vertex, uint32_t instance, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<MultiFn>(name)(cmd, size, data, max, stage, vertex, instance, flags);
        };
    };
    // The ten-dword draw sits between two three-dword NOPs, 3 + 10 + 3 = 16. A count address sets
    // bit 30 in the dword after the SGPRs and is split into low and high parts; without one, all
    // three of those dwords are 0.
    auto count_multi = [](uint32_t data, uint32_t max, uint64_t count_address, uint32_t stage,
                          uint32_t vertex, uint32_t instance, uint32_t flags) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<CountMultiFn>("sceGnmDrawIndexIndirectCountMulti")(
                cmd, size, data, max, count_address, stage, vertex, instance, flags);
        };
    };
    // The wait address is the label array plus eight bytes per buffer, so buffer 3 gives
    // kLabelArray + 24. This block has no trailing NOP: its single packet fills all 7 dwords.
    auto wait_flip = [](uint32_t buffer) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<WaitFlipFn>("sceGnmInsertWaitFlipDone")(cmd, size, 1, buffer);
        };
    };
    constexpr const char* kIndexIndirect = "sceGnmDrawIndexIndirect";
    constexpr const char* kIndirect = "sceGnmDrawIndirect";
    constexpr const char* kIndexMulti = "sceGnmDrawIndexIndirectMulti";
    constexpr const char* kMulti = "sceGnmDrawIndirectMulti";
    // A row ending in {} holds an empty optional, meaning refused, and not an empty block. Sizes
    // one or two off appear among the refused rows because a builder accepts only its exact block
    // size.
    return {
        {"dispatch 1,2,3 flags 0x19", false, 9, direct(1, 2, 3, 0x19),
         Words{0xC0031503, 1, 2, 3, 0x19, kNop, 0, F, F}},
        {"dispatch, flags 0", false, 9, direct(4, 1, 1, 0), Words{0xC0031502, 4, 1, 1, 1, kNop, 0, F, F}},
        {"dispatch x bit 31", false, 9, direct(0x80000000, 1, 1, 0), {}},
        {"dispatch z bit 31", false, 9, direct(1, 1, 0x80000000, 0), {}},
        {"dispatch size 10", false, 10, direct(1, 1, 1, 0), {}},
        {"dispatch indirect", false, 7, dispatch_indirect(0x40, 0),
         Words{0xC0011602, 0x40, 1, kNop, 0, F, F}},
        {"dispatch indirect, predicated, flags 0x9", false, 7, dispatch_indirect(0x40, 0x9),
         Words{0xC0011603, 0x40, 0x9, kNop, 0, F, F}},
        {"dispatch indirect size 6", false, 6, dispatch_indirect(0, 0), {}},
        {"dispatch on MEC", false, 8, mec(0x123456789ABC, 0x10),
         Words{0xC0021602, 0x56789ABC, 0x1234, 0x11, kNop, 0, F, F}},
        {"dispatch on MEC, address 0", false, 8, mec(0, 0), {}},
        {"dispatch on MEC, address bit 1", false, 8, mec(0x1002, 0), {}},
        {"dispatch on MEC, address bit 0", false, 8, mec(0x1001, 0), {}},
        {"draw index, flags 0x80000001", false, 10, index(36, 0x100002, 0x80000001),
         Words{0xC0042700, 36, 0x100002, 0, 36, 0, kNop, 0, F, F}},
        {"draw index in Neo mode", true, 10, index(36, 0x2'0010'0002, 0x80000001),
         Words{0xC0042700, 36, 0x100002, 2, 36, 0x80000000, kNop, 0, F, F}},
        {"draw index, flags 2", false, 10, index(36, 0x100002, 2), {}},
        {"draw index, flags bit 28", false, 10, index(36, 0x100002, 1u << 28), {}},
        {"draw index, odd address", false, 10, index(36, 0x100001, 0), {}},
        {"draw index, address 0", false, 10, index(36, 0, 0), {}},
        {"draw index size 9", false, 9, index(36, 0x100002, 0), {}},
        {"draw auto", false, 7, automatic(3, 0), Words{0xC0012D00, 3, 2, kNop, 0, F, F}},
        {"draw auto, predicate bit not in the header", false, 7, automatic(3, 1),
         Words{0xC0012D00, 3, 2, kNop, 0, F, F}},
        {"draw auto in Neo mode", true, 7, automatic(3, 0xE0000000),
         Words{0xC0012D00, 3, 0xE0000002, kNop, 0, F, F}},
        {"draw auto, flags 0x10", false, 7, automatic(3, 0x10), {}},
        {"draw offset", false, 9, offset(5, 6, 1), Words{0xC0033501, 6, 5, 6, 0, kNop, 0, F, F}},
        {"draw offset in Neo mode", true, 9, offset(5, 6, 0x20000000),
         Words{0xC0033500, 6, 5, 6, 0x20000000, kNop, 0, F, F}},
        {"draw offset size 7", false, 7, offset(5, 6, 0), {}},
        {"index indirect, VS", false, 9, indirect(kIndexIndirect, 0x20, 2, 3, 4, 0),
         Words{0xC0032500, 0x20, 0x4F, 0x50, 0, kNop, 0, F, F}},
        {"index indirect, GS", false, 9, indirect(kIndexIndirect, 0x20, 3, 3, 0, 1),
         Words{0xC0032501, 0x20, 3, 0, 0, kNop, 0, F, F}},
        {"index indirect, ES, offset 0", false, 9, indirect(kIndexIndirect, 0, 4, 0, 15, 0),
         Words{0xC0032500, 0, 0, 0xDB, 0, kNop, 0, F, F}},
        {"index indirect, CS", false, 9, indirect(kIndexIndirect, 0, 0, 3, 9, 0),
         Words{0xC0032500, 0, 3, 9, 0, kNop, 0, F, F}},
        {"index indirect, HS", false, 9, indirect(kIndexIndirect, 0, 5, 1, 2, 0),
         Words{0xC0032500, 0, 1, 2, 0, kNop, 0, F, F}},
        {"index indirect, PS", false, 9, indirect(kIndexIndirect, 0, 1, 15, 1, 0),
         Words{0xC0032500, 0, 15, 1, 0, kNop, 0, F, F}},
        {"index indirect, stage 7", false, 9, indirect(kIndexIndirect, 0, 7, 0, 0, 0), {}},
        {"index indirect, SGPR 16", false, 9, indirect(kIndexIndirect, 0, 2, 16, 0, 0), {}},
        {"indirect, LS", false, 9, indirect(kIndirect, 0, 6, 1, 2, 1),
         Words{0xC0032401, 0, 0x14D, 0x14E, 2, kNop, 0, F, F}},
        {"indirect in Neo mode", true, 9, indirect(kIndirect, 0, 1, 1, 0, 0x40000000),
         Words{0xC0032400, 0, 1, 0, 0x40000002, kNop, 0, F, F}},
        {"indirect, instance SGPR 16", false, 9, indirect(kIndirect, 0, 2, 0, 16, 0), {}},
        {"indirect size 8", false, 8, indirect(kIndirect, 0, 2, 0, 0, 0), {}},
        {"index multi, ES", false, 11, multi(kIndexMulti, 0x10, 4, 4, 2, 0, 0),
         Words{0xC0053800, 0x10, 0xCE, 0, 4, 20, 0, kNop, 0, F, F}},
        {"index multi, GS", false, 11, multi(kIndexMulti, 0x10, 4, 3, 2, 0, 0), {}},
        {"index multi, PS", false, 11, multi(kIndexMulti, 0x10, 4, 1, 0, 0, 0), {}},
        {"index multi, SGPR 16", false, 11, multi(kIndexMulti, 0x10, 4, 2, 16, 0, 0), {}},
        {"multi, GS", false, 11, multi(kMulti, 0x10, 4, 3, 2, 5, 1),
         Words{0xC0052C01, 0x10, 2, 5, 4, 16, 2, kNop, 0, F, F}},
        {"multi, stage 7", false, 11, multi(kMulti, 0x10, 4, 7, 0, 0, 0), {}},
        {"count multi", false, 16, count_multi(8, 2, 0x2'0000'0040, 2, 1, 2, 1),
         Words{0xC0011000, 0, F, 0xC0089D01, 8, 0x4D, 0x4E, 0x40000000, 2, 0x40, 2, 20, 0,
               0xC0011000, 0, F}},
        {"count multi, no count address, Neo", true, 16, count_multi(8, 2, 0, 6, 0, 0, 0x40000000),
         Words{0xC0011000, 0, F, 0xC0089D00, 8, 0, 0, 0, 2, 0, 0, 20, 0x40000000, 0xC0011000, 0,
               F}},
        {"count multi, PS", false, 16, count_multi(8, 2, 0, 1, 0, 0, 0), {}},
        {"count multi size 15", false, 15, count_multi(8, 2, 0, 2, 0, 0, 0), {}},
        {"wait flip done, buffer 3", false, 7, wait_flip(3),
         Words{0xC0053C00, 0x13, static_cast<uint32_t>(kLabelArray + 24), 0, 0, 0xFFFFFFFF, 10}},
        {"wait flip done, size 8", false, 8, wait_flip(3), {}},
    };
}

// Gives the wait-flip builder a fixed array address, so its expected words can be written as
// constants without a real video output.
int32_t FakeLabelQuery(uint32_t, uint64_t* label_array) {
    *label_array = kLabelArray;
    return 16;
}
int32_t FakeEopFlip(uint32_t, uint32_t, uint32_t, int64_t) {
    return 0;
}
// SetUp registers the address of this object, so it needs static storage that lasts through each
// test.
constexpr G::VideoOutFlipPort kFakePort{FakeEopFlip, FakeLabelQuery};

class GnmDrawExports : public testing::Test {
protected:
    void SetUp() override {
        // In this style the child process of a death test starts the program anew and runs the
        // test from its beginning, so SetUp runs there too and registers the exports again.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
        set_neo_mode(false);
        G::SetVideoOutFlipPort(&kFakePort);
    }
    // The port, the Neo mode and the registry are process-wide and would otherwise carry over into
    // later tests.
    void TearDown() override {
        G::SetVideoOutFlipPort(nullptr);
        set_neo_mode(false);
        hle_registry_reset_for_testing();
    }
};

TEST_F(GnmDrawExports, BlocksAsWrittenOrRefused) {
    for (const BuilderCase& row : BuilderCases()) {
        SCOPED_TRACE(row.what);
        set_neo_mode(row.neo);
        // Two dwords more than the export is told about, so that a write past the block shows up
        // in the canary.
        std::vector<uint32_t> buffer(row.size + 2, F);
        const int32_t result = row.call(buffer.data(), row.size);
        // A refusal must come before the first write: the comparison covers the whole buffer, so a
        // builder that writes a header and then returns -1 fails.
        if (!row.words) {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(buffer, std::vector<uint32_t>(row.size + 2, F));
            continue;
        }
        ASSERT_EQ(result, 0);
        // Checks the row itself, since a list of the wrong length would make the comparison below
        // misleading.
        ASSERT_EQ(row.words->size(), row.size);
        EXPECT_EQ(std::vector<uint32_t>(buffer.begin(), buffer.begin() + row.size), *row.words);
        EXPECT_EQ(buffer[row.size], F) << "nothing past the block";
        size_t at = 0;
        // Follows the lengths in the written headers. For the dispatch row at goes 0, 5, 9; a NOP
        // that is too long would end beyond 9 and one that is too short would land on a canary
        // dword.
        while (at < row.size) {
            at += AmdGpu::PM4Type3Header{buffer[at]}.PacketDwords();
        }
        EXPECT_EQ(at, row.size) << "whole packets to the block's last dword";
        // The same arguments were accepted a moment ago, so the null buffer alone is the reason
        // for this refusal.
        EXPECT_EQ(row.call(nullptr, row.size), -1);
    }
}

// The interpreter runs every accepted draw and dispatch block to its end, reporting nothing.
TEST_F(GnmDrawExports, TheInterpreterRunsEveryAcceptedBlock) {
    TestSupport::FakeRasterizer fake;
    AmdGpu::Liverpool liverpool;
    liverpool.AttachRasterizer(&fake);
    for (const BuilderCase& row : BuilderCases()) {
        if (!row.words || std::string(row.what).starts_with("wait flip")) {
            continue; // the wait polls a label in guest memory
        }
        SCOPED_TRACE(row.what);
        set_neo_mode(row.neo);
        // Exactly the block and still prefilled with the canary, so the interpreter meets the
        // unwritten dwords and has to pass over them as NOP contents.
        std::vector<uint32_t> dcb(row.size, F);
        ASSERT_EQ(row.call(dcb.data(), row.size), 0);
        // Created before the interpreter runs and once per row, so a reported line is traced to
        // the block that caused it.
        TestSupport::GpuLogCapture capture("warning");
        AmdGpu::Liverpool::Task task = AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, {}, -1);
        // One Resume has to be enough. A task that is not finished afterwards has suspended
        // somewhere inside the block.
        task.Resume();
        EXPECT_TRUE(task.Finished());
        for (const auto& line : TestSupport::GpuLogCapture::Take()) {
            ADD_FAILURE() << line.function << ": " << line.message;
        }
    }
    // Without this check the test would also pass if the interpreter skipped the draws in silence.
    EXPECT_GT(fake.draws.load(), 0u);
}

TEST_F(GnmDrawExports, QueriesAndStubs) {
    using ClockFn = uint64_t (*)();
    // The export is registered under both library names. The mode is switched between two calls
    // through the same pointer, so the clock has to be worked out on each call: 911 MHz in Neo
    // mode, 800 MHz otherwise.
    for (const char* library : {"libSceGnmDriver", "libSceGnmGetGpuCoreClockFrequency"}) {
        SCOPED_TRACE(library);
        const auto clock = ExportNamed<ClockFn>("sceGnmGetGpuCoreClockFrequency", library);
        set_neo_mode(true);
        EXPECT_EQ(clock(), 911000000u);
        set_neo_mode(false);
        EXPECT_EQ(clock(), 800000000u);
    }

    // Captures from trace level up, because the first stub reports at Trace while the second one
    // reports at Error.
    TestSupport::GpuLogCapture capture("trace");
    ExportNamed<void (*)()>("sceGnmFlushGarlic")();
    auto lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "(STUBBED) called");
    EXPECT_EQ(lines[0].level, GpuLogLevel::Trace);

    // Reports itself and returns 0; the reserved dwords become NOPs, not stale packets.
    std::vector<uint32_t> buffer(9, F);
    using OpaqueFn = uint32_t (*)(uint32_t*, uint32_t);
    EXPECT_EQ(ExportNamed<OpaqueFn>("sceGnmDrawOpaqueAuto")(buffer.data(), 7), 0u);
    // Take hands out the lines gathered since the last Take, so the count of 1 belongs to this
    // call alone.
    lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].function, "sceGnmDrawOpaqueAuto");
    EXPECT_EQ(lines[0].message, "(STUBBED) called");
    EXPECT_EQ(lines[0].level, GpuLogLevel::Error);
    // 0xC0051000 has count 5 and covers 5 + 2 = 7 dwords, all that was reserved. Header and zero
    // are written, five canary dwords lie inside the NOP, and the last two lie past the block.
    EXPECT_EQ(buffer, (Words{0xC0051000, 0, F, F, F, F, F, F, F}));
}

TEST_F(GnmDrawExports, UnreachableStubsAndAFailedLabelQueryStop) {
    for (const char* name : {"sceGnmDrawIndexMultiInstanced", "sceGnmDrawIndirectCountMulti"}) {
        SCOPED_TRACE(name);
        const auto stub = ExportNamed<int32_t (*)()>(name);
        // EXPECT_EXIT runs the call in a child process, so the test itself goes on. Both the exit
        // code and the text on stderr have to match.
        EXPECT_EXIT(stub(), testing::ExitedWithCode(23), "Unreachable code!");
    }
    // Without VideoOut no port answers the label query.
    G::SetVideoOutFlipPort(nullptr);
    std::vector<uint32_t> buffer(7, F);
    const auto wait = ExportNamed<WaitFlipFn>("sceGnmInsertWaitFlipDone");
    // Size and buffer are ones the builder accepts when a port is set, so the exit comes from the
    // label query and not from an argument check.
    EXPECT_EXIT(wait(buffer.data(), 7, 1, 0), testing::ExitedWithCode(23),
                "sceVideoOutGetBufferLabelAddress call failed");
}

} // namespace draw_exports_test
