// Markers, the ding-dong placeholder, the wait on an address and the VGT control blocks as golden
// rows, written by the exports the registry finds by NID into a buffer that starts as a canary.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/nid.h"
#include "core/libraries/gnmdriver/gnmdriver_exports.h"
#include "runtime/hle/hle_symbol.h"
#include "runtime/memory/guest_address_space.h"
#include "tests/support/fake_rasterizer.h"
#include "tests/support/gpu_log_capture.h"
#include "video_core/amdgpu/liverpool.h"

namespace {

namespace G = Libraries::GnmDriver;

constexpr uint32_t kFill = 0xA5A5A5A5; // what the game's buffer held before
// Four different bytes, so that a colour written at an odd offset can be followed byte by byte in
// the expected words.
constexpr uint32_t kRed = 0x11223344;

using TextMarkerFn = int32_t (*)(uint32_t*, uint32_t, const char*);
using ColorMarkerFn = int32_t (*)(uint32_t*, uint32_t, const char*, uint32_t);
using PlainFn = int32_t (*)(uint32_t*, uint32_t);
using WaitFn = int32_t (*)(uint32_t*, uint32_t, uint64_t, uint32_t, uint32_t, uint32_t);
using VgtFn = int32_t (*)(uint32_t*, uint32_t, uint32_t, uint32_t, uint32_t);

// Hashes the symbol name into its NID and asks the registry for it under the driver's library. Fn
// has to match the export's real signature, because the cast checks nothing.
template <typename Fn>
Fn ExportNamed(const char* name) {
    void* function = hle_registry_lookup((nid_from_symbol_name(name) + "#libSceGnmDriver").c_str());
    EXPECT_NE(function, nullptr) << name;
    return reinterpret_cast<Fn>(function);
}

// One call of one export. Rows with words expect result 0 and exactly those words; rows without
// expect -1 and a buffer left as it was.
struct BlockCase {
    const char* what;
    bool neo;
    // Serves twice: it is the size passed to the export and the length the expected block must
    // have.
    uint32_t size;
    // Calls the export on the buffer with the row's size.
    std::function<int32_t(uint32_t*, uint32_t)> call;
    // The block as written; none: refused, the buffer untouched.
    std::optional<std::vector<uint32_t>> words;
};

// The helpers bind a row's arguments and leave buffer and size to the caller. They capture by
// value because the returned callables outlive the helpers' parameters. The registry lookup sits
// inside the callable, so it happens when the row runs.
std::vector<BlockCase> BlockCases() {
    auto text = [](const char* name, const char* marker) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<TextMarkerFn>(name)(cmd, size, marker);
        };
    };
    auto color = [](const char* marker) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<ColorMarkerFn>("sceGnmInsertPushColorMarker")(cmd, size, marker, kRed);
        };
    };
    auto plain = [](const char* name) {
        return [=](uint32_t* cmd, uint32_t size) { return ExportNamed<PlainFn>(name)(cmd, size); };
    };
    // Takes address, mask, function and reference in the export's order, while the packet stores
    // the reference before the mask: (0xFFFF, 0xFF, 3, 7) ends up as 3, 0xFFFF, 0, 7, 0xFF.
    auto wait = [](uint64_t address, uint32_t mask, uint32_t function, uint32_t reference) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<WaitFn>("sceGnmComputeWaitOnAddress")(cmd, size, address, mask,
                                                                      function, reference);
        };
    };
    auto vgt = [](uint32_t group, uint32_t partial, uint32_t wd) {
        return [=](uint32_t* cmd, uint32_t size) {
            return ExportNamed<VgtFn>("sceGnmSetVgtControl")(cmd, size, group, partial, wd);
        };
    };
    // The text "abcd" as a little-endian dword: 'a' is 0x61 and takes the lowest byte.
    const uint32_t abcd = 0x64636261;
    // A header's count is the packet's length less two: 0xC0041000 has count 4 and spans 6 dwords.
    // A coloured marker puts its colour eight bytes behind the text's terminator: byte 8 + 0 + 1 +
    // 8 = 17 for "", and 8 + 3 + 1 + 8 = 20 for "sky". A wait at 0x10000 or above sets 0x10 in its
    // control word and drops the address's low two bits; function 9 keeps its low three bits, so
    // the word is 0x11. In Neo mode, WD switch 0 sets bit 19 of the VGT value and 1 sets bit 20
    // instead.
    return {
        {"empty push marker: count 4", false, 6, text("sceGnmInsertPushMarker", ""),
         std::vector<uint32_t>{0xC0041000, 0x68750001, 0, 0, 0, 0}},
        {"empty push marker, one short", false, 5, text("sceGnmInsertPushMarker", ""), {}},
        {"four characters: count 7", false, 9, text("sceGnmInsertPushMarker", "abcd"),
         std::vector<uint32_t>{0xC0071000, 0x68750001, abcd, 0, 0, 0, 0, 0, 0}},
        {"set marker of four characters", false, 9, text("sceGnmInsertSetMarker", "abcd"),
         std::vector<uint32_t>{0xC0071000, 0x68750003, abcd, 0, 0, 0, 0, 0, 0}},
        {"set marker, size 8", false, 8, text("sceGnmInsertSetMarker", "abcd"), {}},
        {"set marker, size 10", false, 10, text("sceGnmInsertSetMarker", "abcd"), {}},
        {"null text", false, 6, text("sceGnmInsertPushMarker", nullptr), {}},
        // Bytes 9-16 are not written; the colour sits at bytes 17-20.
        {"empty coloured marker: count 7", false, 9, color(""),
         std::vector<uint32_t>{0xC0071000, 0x6875000E, 0xA5A5A500, kFill, 0x223344A5, 0x11, 0, 0,
                               0}},
        {"coloured marker of three characters", false, 9, color("sky"),
         std::vector<uint32_t>{0xC0071000, 0x6875000E, 0x00796B73, kFill, kFill, kRed, 0, 0, 0}},
        {"coloured marker, one long", false, 10, color(""), {}},
        {"pop marker", false, 6, plain("sceGnmInsertPopMarker"),
         std::vector<uint32_t>{0xC0041000, 0x68750002, 0, 0, 0, 0}},
        {"pop marker, size 7", false, 7, plain("sceGnmInsertPopMarker"), {}},
        {"ding-dong placeholder", false, 4, plain("sceGnmInsertDingDongMarker"),
         std::vector<uint32_t>{0xC0021000, 0, 0, 0}},
        {"ding-dong placeholder, size 3", false, 3, plain("sceGnmInsertDingDongMarker"), {}},
        {"wait on register 0xFFFF", false, 14, wait(0xFFFF, 0xFF, 3, 7),
         std::vector<uint32_t>{0xC0021000, 0, kFill, kFill, 0xC0053C00, 3, 0xFFFF, 0, 7, 0xFF, 10,
                               0xC0011000, 0, kFill}},
        {"wait on memory 0x100000003, function 9 as 1", false, 14,
         wait(0x100000003, 0xFFFFFFFF, 9, 0x55),
         std::vector<uint32_t>{0xC0021000, 0, kFill, kFill, 0xC0053C00, 0x11, 0, 1, 0x55,
                               0xFFFFFFFF, 10, 0xC0011000, 0, kFill}},
        {"wait at 0x10000 is memory", false, 14, wait(0x10000, 1, 4, 0),
         std::vector<uint32_t>{0xC0021000, 0, kFill, kFill, 0xC0053C00, 0x14, 0x10000, 0, 0, 1, 10,
                               0xC0011000, 0, kFill}},
        {"wait, size 13", false, 13, wait(0x1000, 1, 3, 0), {}},
        {"VGT group size 255", false, 3, vgt(255, 1, 0),
         std::vector<uint32_t>{0xC0016900, 0x2AA, 0x000100FF}},
        {"VGT group size 256", false, 3, vgt(256, 0, 0), {}},
        {"VGT partial-VS-wave mode 2", false, 3, vgt(3, 2, 0), {}},
        {"VGT WD-switch mode 2", false, 3, vgt(3, 0, 2), {}},
        {"VGT size 4", false, 4, vgt(3, 0, 0), {}},
        {"VGT in Neo mode, WD switch 0", true, 3, vgt(127, 1, 0),
         std::vector<uint32_t>{0xC0017900, 0x40000258, 0x006D007F}},
        {"VGT in Neo mode, WD switch 1", true, 3, vgt(127, 1, 1),
         std::vector<uint32_t>{0xC0017900, 0x40000258, 0x0075007F}},
        {"VGT reset", false, 3, plain("sceGnmResetVgtControl"),
         std::vector<uint32_t>{0xC0016900, 0x2AA, 0xFF}},
        {"VGT reset in Neo mode", true, 3, plain("sceGnmResetVgtControl"),
         std::vector<uint32_t>{0xC0017900, 0x40000258, 0x006D007F}},
        {"VGT reset, size 2", false, 2, plain("sceGnmResetVgtControl"), {}},
    };
}

// Besides the registry, this resets the Neo mode on both sides of a test, because some rows switch
// it on and it would otherwise carry over.
class GnmMarkerWaitExports : public testing::Test {
protected:
    void SetUp() override {
        hle_registry_reset_for_testing();
        G::RegisterExports(nullptr);
        set_neo_mode(false);
    }
    void TearDown() override {
        set_neo_mode(false);
        hle_registry_reset_for_testing();
    }
};

TEST_F(GnmMarkerWaitExports, BlocksAsWrittenOrRefused) {
    for (const BlockCase& row : BlockCases()) {
        SCOPED_TRACE(row.what);
        // Set for each row, so a Neo row does not change the words expected from the next one.
        set_neo_mode(row.neo);
        // Two dwords longer than the size passed on, so that a write past the block lands on a
        // known fill.
        std::vector<uint32_t> buffer(row.size + 2, kFill);
        const int32_t result = row.call(buffer.data(), row.size);
        if (!row.words) {
            EXPECT_EQ(result, -1);
            // Compares the whole buffer, guard dwords included: a refusal has to come before the
            // first write, not halfway through a block.
            EXPECT_EQ(buffer, std::vector<uint32_t>(row.size + 2, kFill));
            continue;
        }
        ASSERT_EQ(result, 0);
        // Checks the table itself: a row whose words and size disagree stops here, before the
        // comparison below can mislead.
        ASSERT_EQ(row.words->size(), row.size);
        EXPECT_EQ(std::vector<uint32_t>(buffer.begin(), buffer.begin() + row.size), *row.words);
        EXPECT_EQ(buffer[row.size], kFill) << "nothing past the block";
        // Whole packets, to the block's last dword.
        size_t at = 0;
        // Steps from header to header by packet length. A wait block goes 4 + 7 + 3 = 14; a wrong
        // count would send the walk past the end or onto a dword that is not a header.
        while (at < row.size) {
            at += AmdGpu::PM4Type3Header{buffer[at]}.PacketDwords();
        }
        EXPECT_EQ(at, row.size);
        // And a null buffer is refused.
        EXPECT_EQ(row.call(nullptr, row.size), -1);
    }
}

TEST_F(GnmMarkerWaitExports, ExportsThatWriteNoPacket) {
    const auto base = ExportNamed<uint64_t (*)()>("sceGnmGetTheTessellationFactorRingBufferBaseAddress");
    EXPECT_EQ(base(), 0x7F0000000u);
    // Asked a second time, because the address must stay the same from call to call.
    EXPECT_EQ(base(), 0x7F0000000u);

    using StreamFn = int32_t (*)(const char*, uint32_t*);
    const auto create = ExportNamed<StreamFn>("sceGnmCreateWorkloadStream");
    // A value the export would not hand out here, so a refused call that still wrote the handle
    // would be noticed.
    uint32_t handle = 77;
    // Either missing pointer gives 3, the output as well as the name.
    EXPECT_EQ(create("stream", nullptr), 3);
    EXPECT_EQ(create(nullptr, &handle), 3);
    EXPECT_EQ(handle, 77u);
    EXPECT_EQ(create("stream", &handle), 0);
    EXPECT_EQ(handle, 1u);

    TestSupport::GpuLogCapture capture(nullptr);
    EXPECT_EQ(ExportNamed<int32_t (*)(uint64_t, uint64_t)>("sceGnmComputeWaitSemaphore")(1, 2), 0);
    const auto lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].function, "sceGnmComputeWaitSemaphore");
    EXPECT_EQ(lines[0].message, "(STUBBED) called");
    EXPECT_EQ(lines[0].level, GpuLogLevel::Error);
}

// Run by the interpreter with debug labels on, the writer's blocks open, colour and close labels.
TEST_F(GnmMarkerWaitExports, TheInterpreterReadsTheWrittenMarkers) {
    // Room for the five blocks below in their order: 9 + 6 + 9 + 6 + 4 = 34 dwords. Each block
    // must fill its share exactly, or the interpreter would run into fill words.
    std::vector<uint32_t> dcb(9 + 6 + 9 + 6 + 4, kFill);
    uint32_t* at = dcb.data();
    // Each write is asserted, since a refused block would leave fill in the buffer and make the
    // interpreter's result meaningless.
    ASSERT_EQ(ExportNamed<TextMarkerFn>("sceGnmInsertSetMarker")(at, 9, "abcd"), 0);
    at += 9;
    ASSERT_EQ(ExportNamed<TextMarkerFn>("sceGnmInsertPushMarker")(at, 6, ""), 0);
    at += 6;
    ASSERT_EQ(ExportNamed<ColorMarkerFn>("sceGnmInsertPushColorMarker")(at, 9, "sky", kRed), 0);
    at += 9;
    ASSERT_EQ(ExportNamed<PlainFn>("sceGnmInsertPopMarker")(at, 6), 0);
    at += 6;
    ASSERT_EQ(ExportNamed<PlainFn>("sceGnmInsertDingDongMarker")(at, 4), 0);

    TestSupport::FakeRasterizer fake;
    AmdGpu::Liverpool liverpool;
    liverpool.markers_enabled = true;
    liverpool.AttachRasterizer(&fake);
    AmdGpu::Liverpool::Task task = AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, {}, -1);
    task.Resume();
    EXPECT_TRUE(task.Finished());
    // Three calls for five blocks: the set marker and the ding-dong placeholder pass without one.
    // The double space in the first entry is the empty text of the push marker.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"MarkerBegin  guest=true",
                                                      "MarkerColor sky 0x11223344 guest=true",
                                                      "MarkerEnd guest=true"}));
}

// A coloured marker whose text leaves no room for the colour in its block is refused with an
// error; the packets after it still run.
TEST_F(GnmMarkerWaitExports, TheInterpreterRefusesAColouredMarkerWithoutRoomForItsColour) {
    // Count 4: a 24-byte block with 15 characters of text; the colour would lie at bytes 32-35.
    std::vector<uint32_t> dcb{0xC0041000, 0x6875000E, 0x61616161, 0x61616161, 0x61616161,
                              0x00616161};
    // Enlarged before the export gets its pointer, because a resize may move the vector's storage.
    dcb.resize(dcb.size() + 6, kFill);
    // The next packet starts at dword 6, right after the refused marker, so its call shows that
    // the interpreter stepped over the whole block.
    ASSERT_EQ(ExportNamed<PlainFn>("sceGnmInsertPopMarker")(dcb.data() + 6, 6), 0);

    TestSupport::FakeRasterizer fake;
    AmdGpu::Liverpool liverpool;
    liverpool.markers_enabled = true;
    liverpool.AttachRasterizer(&fake);
    TestSupport::GpuLogCapture capture("Render:error");
    AmdGpu::Liverpool::Task task = AmdGpu::Liverpool::ProcessGraphics(liverpool, dcb, {}, -1);
    task.Resume();
    EXPECT_TRUE(task.Finished());
    // No begin or colour call may appear: the marker is refused as a whole, not opened without its
    // colour.
    EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"MarkerEnd guest=true"}));
    const auto lines = TestSupport::GpuLogCapture::Take();
    ASSERT_EQ(lines.size(), 1u);
    // The 15 bytes are the text without its terminator. By the writer's layout the colour would
    // start at 8 + 15 + 1 + 8 = 32, beyond the 24 bytes of the block.
    EXPECT_EQ(lines[0].message,
              "coloured label of 15 bytes has no room for its colour; packet refused");
}

} // namespace
